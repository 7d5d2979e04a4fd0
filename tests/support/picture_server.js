#!/usr/bin/env node
// An HTTPS server that misbehaves as a picture host can: prints its port on the first line
// of standard output and the port of a second listener (another service on loopback) on the
// second, then a line "hit PORT PATH" for every request. Serves, by path:
//   /png            a small PNG
//   /file           a redirect to file:///etc/passwd
//   /loop/N         a redirect to /loop/N+1 (endless redirects)
//   /count/N        a redirect to /count/N-1; /count/0 is the PNG (N redirects in all)
//   /other-port     a redirect to /png of the second listener
//   /private        a redirect to https://10.0.0.1/png
//   /metadata       a redirect to http://169.254.169.254/latest/meta-data/
//   /big            a body of 8 MiB, its length stated
//   /endless        a body that never ends (no length stated)
//   /silent         reads the request and never answers
// Usage: picture_server.js CERT KEY PNGFILE
"use strict";
const fs = require("fs");
const https = require("https");

const [cert, key, png] = process.argv.slice(2);
const picture = fs.readFileSync(png);
const tls = { cert: fs.readFileSync(cert), key: fs.readFileSync(key) };
let otherPort = 0;
const handler = (port) => (req, res) => {
  const url = req.url;
  process.stdout.write("hit " + port() + " " + url + "\n");
  if (url === "/png" || url === "/count/0") {
    res.writeHead(200, { "Content-Type": "image/png", "Content-Length": picture.length });
    res.end(picture);
  } else if (url === "/file") {
    res.writeHead(302, { Location: "file:///etc/passwd" });
    res.end();
  } else if (url.startsWith("/loop/")) {
    const n = parseInt(url.slice(6), 10) || 0;
    res.writeHead(302, { Location: "/loop/" + (n + 1) });
    res.end();
  } else if (url.startsWith("/count/")) {
    const n = parseInt(url.slice(7), 10) || 1;
    res.writeHead(302, { Location: "/count/" + (n - 1) });
    res.end();
  } else if (url === "/other-port") {
    res.writeHead(302, { Location: "https://localhost:" + otherPort + "/png" });
    res.end();
  } else if (url === "/private") {
    res.writeHead(302, { Location: "https://10.0.0.1/png" });
    res.end();
  } else if (url === "/metadata") {
    res.writeHead(302, { Location: "http://169.254.169.254/latest/meta-data/" });
    res.end();
  } else if (url === "/big") {
    const size = 8 * 1024 * 1024;
    res.writeHead(200, { "Content-Type": "image/png", "Content-Length": size });
    res.end(Buffer.alloc(size, 0x42));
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
};
const server = https.createServer(tls, handler(() => server.address().port));
const other = https.createServer(tls, handler(() => otherPort));
server.listen(0, "127.0.0.1", () => {
  other.listen(0, "127.0.0.1", () => {
    otherPort = other.address().port;
    process.stdout.write(server.address().port + "\n" + otherPort + "\n");
  });
});
