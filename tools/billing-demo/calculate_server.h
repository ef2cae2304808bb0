#pragma once
// A gRPC server that answers the billing service's Calculate call through a
// generic service (the call is addressed by its method path), for the demo
// billing service and for tests that need a billing peer on the wire.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "charge/billing.h"

namespace billingdemo {

// Prices one call: fills the charge and returns OK, or returns the failure
// to answer with. nullopt holds the call unanswered until the caller gives
// up or the server stops. peer is the caller's connection ("ipv4:127.0.0.1:port").
using Calculator = std::function<std::optional<grpc::Status>(
    const std::string& peer, const charge::billingpb::Session& session, charge::billingpb::Charge& charge)>;

class CalculateServer {
 public:
  explicit CalculateServer(Calculator calculator);
  ~CalculateServer();  // stops
  CalculateServer(const CalculateServer&) = delete;
  CalculateServer& operator=(const CalculateServer&) = delete;

  // Listens on address ("127.0.0.1:port"; port 0 picks one), again after Stop.
  base::Error Start(const std::string& address);
  // The bound port; 0 when not listening.
  int Port() const { return port_; }
  // Stops listening; calls still held are cancelled after a short grace.
  void Stop();
  // Blocks until the server stops.
  void Wait();

 private:
  class Service;

  Calculator calculator_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace billingdemo
