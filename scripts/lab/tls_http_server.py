"""An HTTP server for the lab's and the tests' servers (the lab's web server, the cloud emulator)
that, given an SSLContext, runs each connection's TLS handshake on the connection's own thread."""
import socket
from http.server import ThreadingHTTPServer

# How long a client may take over its TLS handshake.
HANDSHAKE_SECONDS = 10


class TlsHttpServer(ThreadingHTTPServer):
    """With tls (an SSLContext), each connection's TLS handshake runs on the connection's own thread,
    within HANDSHAKE_SECONDS. (A handshake in the listening socket's accept would run on the thread
    that accepts every connection: one client that connects and goes silent, such as one whose
    tunnel went down before its first bytes came through, would hold up every later client.)"""

    daemon_threads = True

    def __init__(self, address, handler, tls=None):
        super().__init__(address, handler)
        self.tls = tls

    def finish_request(self, request, client_address):
        if self.tls is None:
            super().finish_request(request, client_address)
            return
        request.settimeout(HANDSHAKE_SECONDS)
        try:
            # The TLS socket takes over the connection (the server's later shutdown of the plain one
            # does nothing); on a failed handshake it is closed.
            connection = self.tls.wrap_socket(request, server_side=True)
        except OSError:
            return
        try:
            connection.settimeout(None)
            self.RequestHandlerClass(connection, client_address, self)
        finally:
            try:
                connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            connection.close()
