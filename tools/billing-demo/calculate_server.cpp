#include "calculate_server.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>

#include "base/text.h"

namespace billingdemo {
namespace {

// One Calculate call: read the session, answer the charge. The generic API
// hands every call over as a stream of raw messages.
class CalculateReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CalculateReactor(grpc::GenericCallbackServerContext* ctx, const Calculator& calculator)
      : ctx_(ctx), calculator_(calculator) {
    if (ctx->method() != charge::kCalculateMethod) {
      End(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + ctx->method()));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    charge::billingpb::Session session;
    if (!ok || !grpc::SerializationTraits<charge::billingpb::Session>::Deserialize(&request_, &session).ok()) {
      End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no readable session"));
      return;
    }
    charge::billingpb::Charge reply;
    std::optional<grpc::Status> status = calculator_(ctx_->peer(), session, reply);
    if (!status) return;  // held: OnCancel ends it
    if (!status->ok()) {
      End(*status);
      return;
    }
    bool own = false;
    grpc::SerializationTraits<charge::billingpb::Charge>::Serialize(reply, &reply_, &own);
    if (!finished_.exchange(true)) StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnCancel() override { End(grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }

 private:
  // A call is finished once, whichever of the answer and a cancellation comes first.
  void End(const grpc::Status& status) {
    if (!finished_.exchange(true)) Finish(status);
  }

  grpc::GenericCallbackServerContext* ctx_;
  const Calculator& calculator_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  std::atomic<bool> finished_{false};
};

}  // namespace

class CalculateServer::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(const Calculator& calculator) : calculator_(calculator) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new CalculateReactor(ctx, calculator_);
  }

 private:
  const Calculator& calculator_;
};

CalculateServer::CalculateServer(Calculator calculator) : calculator_(std::move(calculator)) {}

CalculateServer::~CalculateServer() { Stop(); }

base::Error CalculateServer::Start(const std::string& address) {
  Stop();
  // A service serves one server only: every start gets a fresh one.
  service_ = std::make_unique<Service>(calculator_);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    port_ = 0;
    return base::NewError(base::Format("cannot listen on %s", address));
  }
  return nullptr;
}

void CalculateServer::Stop() {
  if (!server_) return;
  // Answers under way get a moment to finish; held calls are cancelled after it.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  server_->Wait();
  server_.reset();
  port_ = 0;
}

void CalculateServer::Wait() {
  if (server_) server_->Wait();
}

}  // namespace billingdemo
