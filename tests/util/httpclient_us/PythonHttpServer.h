/*
 * Runs a small HTTP server in a python3 child process, so that client tests talk to a real peer
 * over loopback. The constructor writes the script to a temporary directory, starts it and blocks
 * until the child prints its port or the wait gives up. After that the tests build their requests
 * from Port() or Url(). Construction does not report a failed start; the port then stays 0, which
 * callers have to check before using the server.
 */
#pragma once
// python3's http.server on an ephemeral loopback port, started by the test. It answers:
//   /headers  200, the request's header lines ("Name: value\n" each) as the body
//   /pac      200, a PAC script
//   /empty    200 without a body
//   /slow     200 after 300 ms
//   /hang     never answers
//   anything else 404 with a body

#include <memory>
#include <optional>
#include <string>

#include "support/TestSupport.h"
#include "util/tls_us/ChildProcess.h"

namespace veyra::test {

// Handed to the script as its first argument and served by /pac, so a test can compare the body it
// gets with this same constant.
inline const char* kPacScript = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:3128\"; }";

class PythonHttpServer {
public:
    PythonHttpServer() {
        const std::string script = R"PY(
import http.server, socketserver, sys, time
PAC = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *args):
        pass
    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path == "/headers":
            self.answer(200, "".join("%s: %s\n" % (k, v) for k, v in self.headers.items()))
        elif self.path == "/pac":
            self.answer(200, PAC)
        elif self.path == "/empty":
            self.answer(200, "")
        elif self.path == "/slow":
            time.sleep(0.3)
            self.answer(200, "slow")
        elif self.path == "/hang":
            time.sleep(60)
        else:
            self.answer(404, "not here")
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode() if length else ""
        self.answer(200, "".join("%s: %s\n" % (k, v) for k, v in self.headers.items()) + "body=" + body)
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
)PY";
        WriteFile(m_dir / "server.py", script);
        m_process =
            std::make_unique<ChildProcess>(std::vector<std::string>{"python3", m_dir / "server.py", kPacScript});
        // "PORT " is five characters, so "PORT 40123" leaves "40123" for stoi. The script binds
        // port 0, prints the port the system chose and flushes at once, because output to a pipe
        // would otherwise stay buffered.
        if (auto line = m_process->WaitForLine("PORT ")) m_port = static_cast<uint16_t>(std::stoi(line->substr(5)));
    }

    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    // Declared before m_process, so it is destroyed after it and the script's directory outlives
    // the child process object.
    TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
    uint16_t m_port = 0;
};

}  // namespace veyra::test
