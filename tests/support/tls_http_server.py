"""The HTTPS server of the Python stand-ins: a threading HTTP server on 127.0.0.1 (port of
the system's choice, printed on standard output as the first line) with the certificate
chain and key given, serving until killed."""
import http.server
import socketserver
import ssl


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve(handler, cert, key):
    server = Server(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()
