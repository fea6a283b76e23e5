// Draws the dashboard on the real terminal it runs in, through the same writer as the program,
// with a fixed scene; then waits for Ctrl+C (or SIGTERM) and gives the terminal back.
//   display_driver <ready-file>
// The ready file is created once the dashboard has been handed to the terminal.
#include "base/error.hpp"
#include "client/output.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

using namespace std::chrono_literals;
using namespace gorv;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: display_driver <ready-file>\n");
    return 2;
  }
  setenv("TZ", "UTC", 1);
  tzset();
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto writer = client::consoleWriter(1);
  {
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1765807509));  // 14:05:09
    client::output out(*writer, "http://localhost:3000", "v0.2.0", [t] { return t; });
    out.setConnecting("wss://tunnel.gorv.dev/_connect");
    out.setLatestVersion("v0.3.0");
    out.setOnline("https://demo.tunnel.gorv.dev", "http://localhost:3000");
    out.printRequest("GET /api/items?page=2 HTTP/1.1", "HTTP/1.1 404 Not Found", 12345600ns);
    out.printRequest("POST /api/items HTTP/1.1", "HTTP/1.1 201 Created", 48ms);
    out.printRequest("DELETE /api/items/7 HTTP/1.1", "HTTP/1.1 500 Internal Server Error", 1234500us);
    out.printRequest("GET /\033]0;pwned\007\033[2J HTTP/1.1", "HTTP/1.1 200 OK", 3ms);
    out.printRequest("", "", 2min);
    out.printf("local service {} unreachable: {}", "localhost:3000",
               base::make_error("dial tcp 127.0.0.1:3000: connection refused"));
    writer->flush(10s);
    std::ofstream(argv[1]) << "ready\n";

    int sig = 0;
    sigwait(&sigs, &sig);
    out.close();
  }
  writer->flush(10s);
  return 0;
}
