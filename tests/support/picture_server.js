#!/usr/bin/env node
// An HTTPS server that misbehaves as a picture host can: prints its port on the first line
// of standard output, then serves, by path:
//   /png            a small PNG
//   /file           a redirect to file:///etc/passwd
//   /loop/N         a redirect to /loop/N+1 (endless redirects)
//   /endless        a body that never ends (no length stated)
//   /silent         reads the request and never answers
// Usage: picture_server.js CERT KEY PNGFILE
"use strict";
const fs = require("fs");
const https = require("https");

const [cert, key, png] = process.argv.slice(2);
const picture = fs.readFileSync(png);
const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  const url = req.url;
  if (url === "/png") {
    res.writeHead(200, { "Content-Type": "image/png", "Content-Length": picture.length });
    res.end(picture);
  } else if (url === "/file") {
    res.writeHead(302, { Location: "file:///etc/passwd" });
    res.end();
  } else if (url.startsWith("/loop/")) {
    const n = parseInt(url.slice(6), 10) || 0;
    res.writeHead(302, { Location: "/loop/" + (n + 1) });
    res.end();
  } else if (url === "/endless") {
    res.writeHead(200, { "Content-Type": "image/png" });
    const chunk = Buffer.alloc(64 * 1024, 0x41);
    const pump = () => {
      while (res.write(chunk)) {}
      res.once("drain", pump);
    };
    res.on("close", () => res.removeAllListeners("drain"));
    pump();
  } else if (url === "/silent") {
    // never answers
  } else {
    res.writeHead(404);
    res.end();
  }
});
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(server.address().port + "\n");
});
