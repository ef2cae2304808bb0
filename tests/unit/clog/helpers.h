#pragma once
// Test helpers: capture of written lines, a loopback HTTP listener that records
// pushes, a loopback UDP listener, and zlib inflate.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "clog/clog.h"

namespace clogtest {

// Lines the hooks called hook of this process have dropped so far.
inline uint64_t Dropped(const std::string& hook) {
  for (const auto& [name, lines] : clog::DroppedLines()) {
    if (name == hook) return lines;
  }
  ADD_FAILURE() << "no count for " << hook;
  return 0;
}

// The lines every "log hook HOOK dropped N lines" warning in text reports,
// added up.
inline uint64_t ReportedDrops(const std::string& text, const std::string& hook) {
  const std::regex warning("log hook " + hook + " dropped ([0-9]+) lines in the last minute");
  uint64_t lines = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), warning), end; it != end; ++it) {
    lines += std::stoull((*it)[1].str());
  }
  return lines;
}

// Every line any logger writes while this lives.
class Capture {
 public:
  Capture() {
    clog::SetOutputOverride([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Capture() { clog::SetOutputOverride(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Accepts HTTP/1.1 requests on 127.0.0.1 and answers each with the status the
// responder gives for its index (it may block to hold an answer back).
class HttpListener {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
  };
  using Responder = std::function<int(size_t index)>;

  explicit HttpListener(Responder responder)
      : responder_(std::move(responder)), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~HttpListener() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Wake the blocked accept with a connection of our own.
    try {
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket s(ioc);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    } catch (...) {
    }
    accept_thread_.join();
    for (auto& t : conn_threads_) t.join();
  }

  uint16_t Port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // True when at least n requests were answered within timeout.
  bool WaitForAnswered(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return answered_ >= n; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (ec) continue;
      open_fds_.push_back(socket.native_handle());
      conn_threads_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      size_t index;
      {
        std::lock_guard lock(mu_);
        index = requests_.size();
        requests_.push_back({std::string(req.method_string()), std::string(req.target()),
                             std::string(req[http::field::content_type]), req.body()});
      }
      const int status = responder_(index);
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.keep_alive(req.keep_alive());
      if (status != 204) res.body() = "boom";
      res.prepare_payload();
      http::write(socket, res, ec);
      {
        std::lock_guard lock(mu_);
        ++answered_;
      }
      cv_.notify_all();
      if (ec || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    // Out of the list before the socket closes, so the destructor never shuts
    // down a descriptor that was reused meanwhile.
    std::lock_guard lock(mu_);
    std::erase(open_fds_, socket.native_handle());
  }

  Responder responder_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<Request> requests_;
  size_t answered_ = 0;
  std::vector<std::thread> conn_threads_;
  std::thread accept_thread_;
};

// zlib inflate of a whole stream; empty on error.
inline std::string Inflate(const std::string& data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return {};
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// CPU time (user + system) of the whole process so far.
inline std::chrono::microseconds ProcessCPUTime() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto tv = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

}  // namespace clogtest
