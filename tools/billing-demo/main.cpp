// billing-demo: a stand-in billing service for the demo and for trying the
// gateway by hand. It answers Calculate on 127.0.0.1 with the tariff of
// tariff.h and runs until interrupted.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "calculate_server.h"
#include "tariff.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: billing-demo PORT\n"
               "       billing-demo -port PORT\n\n"
               "Answers the billing call %s on 127.0.0.1:PORT\n"
               "(PORT 0 picks a free one) until interrupted.\n\n"
               "Tariff: every started hour of the stay, at least one, at the hourly\n"
               "price of the session's tariff selector, plus its additions, minus\n"
               "what was paid (CASH, CREDIT_CARD, TICKET, OTHER_CARD); never below 0.\n\n%s",
               std::string(charge::kCalculateMethod).c_str(), billingdemo::TariffTable().c_str());
}

// The port from "-port N", "--port=N" or a lone argument; -1 when missing or malformed.
int ParsePort(int argc, char** argv) {
  static const option kOptions[] = {
      {"port", required_argument, nullptr, 'p'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  std::string port;
  int opt;
  while ((opt = getopt_long_only(argc, argv, "h", kOptions, nullptr)) != -1) {
    if (opt == 'h') {
      Usage(stdout);
      std::exit(0);
    }
    if (opt != 'p') return -1;
    port = optarg;
  }
  if (optind < argc) {
    if (!port.empty() || optind + 1 != argc) return -1;
    port = argv[optind];
  }
  char* end = nullptr;
  long value = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || value < 0 || value > 65535) return -1;
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  int port = ParsePort(argc, argv);
  if (port < 0) {
    Usage(stderr);
    return 2;
  }
  // Blocked before gRPC starts its threads, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  billingdemo::CalculateServer server(
      [](const std::string&, const charge::billingpb::Session& session, charge::billingpb::Charge& charge) {
        return std::optional<grpc::Status>(billingdemo::Price(session, charge));
      });
  std::string address = "127.0.0.1:" + std::to_string(port);
  if (auto err = server.Start(address)) {
    std::fprintf(stderr, "billing-demo: %s\n", err->Message().c_str());
    return 1;
  }
  std::printf("billing-demo listening on 127.0.0.1:%d\n", server.Port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  server.Stop();
  return 0;
}
