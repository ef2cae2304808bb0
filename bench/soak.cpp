// Driver of bench/soak: the gateway under hours of mixed terminal traffic
// while etcd and NATS restart under it and the gateway itself is killed and
// started again, with the parking opening and closing sessions meanwhile.
// At the end every acknowledged payment must be in its session exactly once;
// the gateway's resident memory is sampled per incarnation throughout.
//   soak_driver --run-dir DIR --report FILE --tellora BIN --billing-demo BIN
//               [--duration 1h] [--rate 40] [--sessions 200]
//               [--kill-every 10m-25m] [--etcd-every 3m-7m] [--nats-every 3m-7m]
//               [--session-life 3m-12m] [--commit TEXT] [--machine TEXT]
// Exits 1 when a payment was lost or duplicated, 2 when the run could not be
// carried out.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "clog/clog.h"
#include "clog/http_post.h"
#include "connector/storage.h"
#include "database/journal.h"
#include "database/reader.h"
#include "etcd/client.h"
#include "json/json.h"
#include "model/session.h"
#include "storage/keys.h"
#include "storage/options.h"
#include "storage/storage.h"
#include "support/etcd_server.h"
#include "support/gateway_process.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/terminal_request.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each thread sends one request every kTerminals / rate seconds, 8 / 40 = 0.2 s at the default
// rate, so another number here changes the spacing per thread and not the total load.
constexpr int kTerminals = 8;                 // traffic threads, the rate shared among them
// Terminal gives the rolls below this to ParkInfoPay and those from it up to 85 to ParkingCheck;
// OpenSession uses it to work out seeded payments. The report's mix row has the shares as plain
// text and must be changed along with it.
constexpr int kPayShare = 40;                 // percent of the requests that are ParkInfoPay
constexpr auto kRequestTimeout = 30s;         // per HTTP step; a killed gateway fails at once
constexpr auto kStorageTimeout = 10s;         // per storage call of the parking
constexpr auto kRSSPeriod = 5s;               // between resident memory samples
constexpr auto kPurgePeriod = 30s;            // between removals of closed sessions
// Longer than kRequestTimeout, so that a request a terminal has stopped waiting for gets time to
// reach the journal before PurgeClosed looks for it there.
constexpr auto kCloseSettles = 1min;          // a closed session is kept at least this long
constexpr auto kWarmUp = 60s;                 // of uptime before the "start" sample
constexpr auto kJudgedFrom = 5min;            // of uptime: the reference level, over kReferenceSpan
constexpr auto kReferenceSpan = 1min;         // the gateway trims its heap every 10 s: a level spans several
// Equals kJudgedFrom + kReferenceSpan, 5 + 1 = 6 min: an incarnation that is judged has lived
// through the whole reference window.
constexpr auto kTooShort = 6min;              // of uptime: too short to judge memory
constexpr double kMemoryTolerance = 0.10;     // growth allowed after kJudgedFrom
constexpr auto kNewSessionDelay = 5s;         // before the terminals pay a new session
constexpr auto kDrainStall = 5min;            // without progress at the end: give up waiting
// StartGateway applies it twice, first to the log line about the warm cache and then to
// WaitUntilServing.
constexpr auto kGatewayStartPatience = 120s;  // to warm its cache and serve
// Marks the payments sent by this driver's terminals. Seeded payments start with "seed-" instead,
// which keeps them out of Verdict's count of unacknowledged ones.
const std::string kUINPrefix = "soak-";

// Set by the signal handlers in main and read by Run on every pass. It lives outside Soak because
// a signal handler is a plain function and cannot capture an object.
std::atomic<bool> interrupted{false};

// A closed range from which Soak::Random draws, both ends included. It needs low <= high, which
// ParseSpan enforces for the command line.
struct Span {
  base::Duration low, high;
};

struct Options {
  std::string run_dir, report, tellora, billing_demo, commit = "unknown", machine = "unknown";
  base::Duration duration = 1h;
  double rate = 40;
  int sessions = 200;
  Span kill_every{10min, 25min}, etcd_every{3min, 7min}, nats_every{3min, 7min};
  Span session_life{3min, 12min};  // how long the terminals pay a session before it closes
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Minutes(Clock::duration d) { return Seconds(d) / 60; }

// The seconds and the milliseconds come from one reading of the clock, so they cannot belong to
// different seconds. Events::Count cuts the time of day out of this text by position, so the
// layout must stay fixed.
std::string UTCNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The reentrant form, because the terminals, the parking thread and Run may all log at once.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03lldZ", text, static_cast<long long>(ms));
  return out;
}

std::string Fixed(double value, int digits = 1) {
  char out[64];
  std::snprintf(out, sizeof out, "%.*f", digits, value);
  return out;
}

// Every event of the run, timestamped, to stdout and the run's event log.
class Events {
 public:
  explicit Events(const std::string& path) : file_(path, std::ios::app) {}

  // The time is taken before the lock, so lines of two threads may stand slightly out of order.
  // Each line is flushed at once, which leaves the log readable up to the last event if the driver
  // dies. Soak calls this with its own mu_ held in places, so nothing here may call back into
  // Soak.
  void Log(const std::string& text) {
    const std::string line = UTCNow() + " " + text;
    std::lock_guard lock(mu_);
    file_ << line << '\n' << std::flush;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  // A restart or a kill, for the report's timeline too.
  void Count(const std::string& kind, const std::string& detail) {
    // Writes nothing to the log; callers pair it with Log.
    std::lock_guard lock(mu_);
    ++counts_[kind];
    // In "YYYY-MM-DD HH:MM:SS.mmmZ" the eight characters from position 11 are HH:MM:SS.
    timeline_.push_back(UTCNow().substr(11, 8) + " " + kind + (detail.empty() ? "" : " (" + detail + ")"));
  }
  std::vector<std::string> Timeline() {
    std::lock_guard lock(mu_);
    return timeline_;
  }
  std::map<std::string, int> Counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  std::mutex mu_;
  std::ofstream file_;
  std::map<std::string, int> counts_;
  std::vector<std::string> timeline_;
};

// Answers by request kind.
class Tally {
 public:
  // The values index the arrays in counts_, and the progress line and the report read them as
  // c[0], c[1] and c[2] in this order.
  enum Outcome { Success, Refused, Unanswered };
  void Add(const std::string& kind, Outcome outcome) {
    std::lock_guard lock(mu_);
    // The first answer of a kind creates its entry with three zeros.
    ++counts_[kind][outcome];
  }
  std::map<std::string, std::array<int64_t, 3>> Counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::array<int64_t, 3>> counts_;
};

// Acknowledged payments against what the sessions hold.
struct Verdict {
  int64_t acknowledged = 0;  // checked, of those acknowledged
  int64_t stored = 0;        // of those, found in their session
  int64_t lost = 0;
  int64_t duplicated = 0;
  int64_t unacknowledged_stored = 0;  // stored though the terminal got no success answer
  std::vector<std::string> evidence;  // the first lost and duplicated ones

  // Adds one session to the totals, so it must run once per session: PurgeClosed does it for those
  // it removes, VerifyRemaining for the rest. With a, b and c acknowledged and the session holding
  // a once and b twice, acknowledged grows by 3, stored by 2, lost by 1 and duplicated by 1; a
  // duplicated payment counts as stored too.
  void Judge(const std::string& session, const std::vector<std::string>& acked, const model::Session& stored_session) {
    std::map<std::string, int> held;
    for (const auto& payment : stored_session.Payments) ++held[payment.UIN];
    const std::set<std::string> wanted(acked.begin(), acked.end());
    for (const auto& uin : acked) {
      ++acknowledged;
      const int n = held.contains(uin) ? held[uin] : 0;
      if (n > 0) ++stored;
      if (n == 0) ++lost;
      if (n > 1) ++duplicated;
      // The cap keeps the report readable when a whole run goes wrong; the counters go on past it.
      if ((n == 0 || n > 1) && evidence.size() < 50)
        evidence.push_back(uin + " in " + session + ": stored " + std::to_string(n) + " times");
    }
    // Counts copies and not UINs. These are payments whose answer was lost or refused and which
    // the gateway stored all the same; they do not make the run fail.
    for (const auto& [uin, n] : held)
      if (uin.starts_with(kUINPrefix) && !wanted.contains(uin)) unacknowledged_stored += n;
  }
};

// Every acknowledged UIN is held by the session.
bool HoldsAll(const model::Session& session, const std::vector<std::string>& acked) {
  // With nothing acknowledged the answer is true, so a session that was never paid can be closed
  // as well.
  std::set<std::string> held;
  for (const auto& payment : session.Payments) held.insert(payment.UIN);
  return std::all_of(acked.begin(), acked.end(), [&](const std::string& uin) { return held.contains(uin); });
}

// The sessions of the parking as the driver sees them.
struct Parked {
  // A session moves only forward: Retire takes it from Opening to Payable and on to Retiring, and
  // TryClose from there to Closed. PurgeClosed then erases it from parked_.
  enum Phase { Opening, Payable, Retiring, Closed };
  std::string id, card, car;  // car "" for a session without one
  Phase phase = Opening;
  bool detached = false;  // its card and car removed once closed
  Clock::time_point closed_at;
  Clock::time_point payable_at, retire_at;
  // Raised under mu_ before the request goes out and lowered after the answer. While it is above
  // zero the session is not closed, which keeps acked complete when TryClose reads it and keeps
  // the entry in parked_ for the terminal to come back to.
  int in_flight = 0;  // payments sent and not yet answered
  // Holds only UINs answered with success. A payment without an answer may be stored or not, and
  // neither outcome is held against the gateway.
  std::vector<std::string> acked;
};

// One life of the gateway process. StartGateway appends it once the gateway serves; the last
// element of incarnations_ is the current one, which SampleRSS fills and KillGateway or Run ends.
struct Incarnation {
  int number = 0;
  pid_t pid = 0;
  std::string started_utc;
  // Uptime is counted from here and not from the launch, so the samples leave out the time spent
  // warming the cache.
  Clock::time_point started;                 // when it served, its cache warm
  std::vector<std::pair<double, long>> rss;  // (seconds of uptime, VmRSS kB)
  // Grows together with rss: the report pairs the two by index, so a sample must be added to both
  // or to neither.
  std::vector<long> anon;                    // RssAnon kB of each rss sample: heap and stacks
  // Run compares against this exact text to tell whether the last incarnation still needs its
  // closing note, so both places must change together.
  std::string end = "still running at the end";
};

// VmRSS and RssAnon in kB; -1 for what the process no longer shows.
std::pair<long, long> Resident(pid_t pid) {
  // Once the process is gone the file cannot be opened, the loop does not run and both values stay
  // -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::pair<long, long> kb{-1, -1};
  std::string line;
  while (std::getline(status, line)) {
    // The offsets are the lengths of the labels, 6 and 8. stol skips the blanks that follow and
    // stops before the unit.
    if (line.starts_with("VmRSS:")) kb.first = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) kb.second = std::stol(line.substr(8));
  }
  return kb;
}

// Three kinds of threads share this object: Run on the caller's thread samples memory, restarts
// the servers and kills the gateway; kTerminals threads send requests; one thread plays the
// parking. They meet in parked_ and payable_ under mu_. Storage calls and HTTP requests are made
// with mu_ released, since they may take seconds and would stop all the other threads.
class Soak {
 public:
  explicit Soak(Options options)
      : opt_(std::move(options)), events_(opt_.run_dir + "/events.log"), rng_(std::random_device{}()) {}

  int Run();

 private:
  // Draws in whole ticks of base::Duration, both ends possible. Run's thread and the parking
  // thread share the generator, hence its own mutex; terminals have generators of their own.
  Clock::duration Random(const Span& span) {
    std::uniform_int_distribution<int64_t> d(span.low.count(), span.high.count());
    std::lock_guard lock(rng_mu_);
    return std::chrono::duration_cast<Clock::duration>(base::Duration(d(rng_)));
  }
  // Gives a context with one kStorageTimeout for everything done under it, so the several writes
  // of OpenSession share 10 s. The caller must call cancel on each way out.
  base::Context Call(std::function<void()>& cancel) {
    auto [ctx, stop] = base::WithTimeout(ctx_, kStorageTimeout);
    cancel = stop;
    return ctx;
  }

  bool StartPeers();
  bool SeedConfiguration();
  bool OpenSession(Clock::duration age = {});
  bool Detach(const base::Context& ctx, const Parked& p);
  bool StartGateway();
  void KillGateway();
  void PurgeClosed();
  void RestartEtcd();
  void RestartNats();
  void SampleRSS();
  void Terminal(std::stop_token stop, int index);
  void ParkingDuty(std::stop_token stop);
  void Retire(Clock::time_point now);
  bool TryClose(const std::string& id);
  bool AwaitStored();
  void VerifyRemaining();
  void WriteReport(const std::string& started_utc, Clock::duration ran, size_t journal_left);

  // Must stay ahead of events_: members are initialized in the order of declaration, and the event
  // log's path is read from opt_.run_dir.
  Options opt_;
  Events events_;
  Tally tally_;
  std::mutex rng_mu_;
  std::mt19937_64 rng_;
  base::Context ctx_ = base::Background();

  // Destruction runs from the last member to the first, so the clients and the gateway go before
  // the servers they talk to.
  std::unique_ptr<testsupport::EtcdServer> etcd_;
  std::unique_ptr<testsupport::NatsServer> nats_;
  testsupport::Process billing_;
  std::unique_ptr<testsupport::GatewayProcess> gateway_;
  std::shared_ptr<storage::Storager> store_;
  std::shared_ptr<etcd::Client> etcd_client_;

  std::mutex mu_;  // guards what follows
  std::map<std::string, Parked> parked_;
  // The ids in phase Payable, kept beside parked_ so that a terminal can pick one by a random
  // index. Retire adds and removes them together with the phase, and each id here must have its
  // entry in parked_, because terminals look it up with at().
  std::vector<std::string> payable_;
  // Neither number is ever reused, not even when storing a session or sending a payment fails, so
  // an id or a UIN stands for one thing throughout the run.
  int64_t next_session_ = 0;
  int64_t next_uin_ = 0;
  int64_t closed_ = 0, purged_ = 0, opened_ = 0;
  Verdict verdict_;
  std::vector<Incarnation> incarnations_;
  // Touched by StartGateway alone, on Run's thread.
  size_t log_offset_ = 0;  // where the current incarnation's log starts
};

// Starts the servers first because the gateway's configuration and both storage clients need their
// addresses. The gateway is only prepared here; StartGateway launches it after the sessions are
// stored.
bool Soak::StartPeers() {
  etcd_ = std::make_unique<testsupport::EtcdServer>();
  if (base::Error err = etcd_->Start()) {
    events_.Log("etcd did not start: " + base::ErrorText(err));
    return false;
  }
  nats_ = std::make_unique<testsupport::NatsServer>();
  if (base::Error err = nats_->Start()) {
    events_.Log("NATS did not start: " + base::ErrorText(err));
    return false;
  }
  const int billing_port = testsupport::FreePort();
  auto billing = testsupport::Process::Start({opt_.billing_demo, std::to_string(billing_port)},
                                             opt_.run_dir + "/billing-demo.log");
  if (!billing) {
    events_.Log("billing-demo did not start: " + base::ErrorText(billing.error()));
    return false;
  }
  billing_ = std::move(*billing);
  events_.Log("etcd on " + etcd_->Endpoint() + ", NATS on " + nats_->URL() +
              ", billing-demo on 127.0.0.1:" + std::to_string(billing_port));

  // One object serves the whole run: each incarnation starts in the same directory and so finds
  // the journal that the killed one left.
  gateway_ = std::make_unique<testsupport::GatewayProcess>(
      opt_.tellora, testsupport::GatewayPeers{{etcd_->Endpoint()}, nats_->URL()}, "soak");
  gateway_->Seed({.service = "billing: 127.0.0.1:" + std::to_string(billing_port) + "\nlogger:\n  level: info\n",
                  .parking = "business_logic:\n  grace_time: 15m\n"});

  auto store = connector::NewStorage(ctx_, "etcd://" + etcd_->Endpoint() + "?request_timeout=5s");
  if (!store) {
    events_.Log("storage: " + base::ErrorText(store.error()));
    return false;
  }
  store_ = *store;
  // A second, plain client beside the storage, used by Detach to delete a car's key directly.
  auto client = etcd::Client::Connect(ctx_, {.endpoints = {etcd_->Endpoint()}, .request_timeout = kStorageTimeout});
  if (!client) {
    events_.Log("etcd client: " + base::ErrorText(client.error()));
    return false;
  }
  etcd_client_ = *client;
  return true;
}

bool Soak::SeedConfiguration() {
  // Both keys get an empty JSON list before the gateway first starts.
  for (const auto& key : {storage::ZonesKey, storage::GroupsKey}) {
    if (base::Error err = store_->Set(ctx_, std::string(key), "[]")) {
      events_.Log("seed " + std::string(key) + ": " + base::ErrorText(err));
      return false;
    }
  }
  // Sessions of every age, with the payments that age brings: the stored
  // data starts at the size it keeps, not empty.
  for (int i = 0; i < opt_.sessions; ++i) {
    std::uniform_real_distribution<double> share(0, 1);
    // The age is a random share of a random lifetime: a life of 10 min and a share of 0.3 give a
    // session opened 3 min ago.
    const auto life = Random(opt_.session_life);
    std::unique_lock lock(rng_mu_);
    const auto age = std::chrono::duration_cast<Clock::duration>(life * share(rng_));
    // Released before OpenSession, which calls Random; that locks the same non-recursive mutex and
    // would deadlock.
    lock.unlock();
    if (!OpenSession(age)) return false;
  }
  events_.Log(std::to_string(opt_.sessions) + " active sessions stored");
  return true;
}

// Stores an active session with its card, every third one with a car too;
// one opened age ago holds the payments the traffic would have made since.
bool Soak::OpenSession(Clock::duration age) {
  Parked p;
  {
    std::lock_guard lock(mu_);
    const int64_t n = next_session_++;
    p.id = "soak-S-" + std::to_string(n);
    p.card = "soak-C-" + std::to_string(n);
    // Numbers 0, 3, 6 and so on get a car, for example A3MK77 for session 3.
    if (n % 3 == 0) p.car = "A" + std::to_string(n) + "MK77";
  }
  auto session = std::make_shared<model::Session>();
  session->ID = p.id;
  session->Status = model::SessionStatus::Active;
  session->Card.emplace();
  session->Card->ID = p.card;
  session->Card->Type = model::CardType::ParkingCard;
  session->Card->Session = p.id;
  // Backdated by the age, so the stored start time agrees with the payments added below.
  session->Start = base::Time::Now().Add(-std::chrono::duration_cast<base::Duration>(age));
  session->LastChanged = base::Time::Now();
  // The share of the payments that falls to one session: 40 requests/s * 40 % / 200 sessions =
  // 0.08 a second, so a session aged 300 s is seeded with 24 payments.
  const double paid_per_second = opt_.rate * kPayShare / 100 / opt_.sessions;
  for (int k = 0; k < static_cast<int>(Seconds(age) * paid_per_second); ++k) {
    model::Payment payment;
    payment.Session = p.id;
    payment.UIN = "seed-" + p.id + "-" + std::to_string(k);
    payment.Amount = 100;
    payment.Date = session->Start;
    session->Payments.push_back(payment);
  }
  if (!p.car.empty()) {
    session->Car.emplace();
    session->Car->Number = p.car;
    session->Car->Session = p.id;
  }
  std::function<void()> cancel;
  const base::Context ctx = Call(cancel);
  // The comma expression cancels the context and then returns false. The session is entered in
  // parked_ only after all writes succeeded, so the terminals never pay one whose storing failed.
  if (base::Error err = store_->UpdateSession(ctx, session)) return cancel(), false;
  if (session->Car) {
    auto car = json::Marshal(*session->Car);
    if (!car || store_->Set(ctx, storage::CarKey(p.car), *car)) return cancel(), false;
  }
  cancel();

  const auto now = Clock::now();
  // Drawn as Opening; Retire makes the session payable on its first pass after this time.
  p.payable_at = now + kNewSessionDelay;
  // Lifetimes spread so that sessions keep closing and opening at a steady pace.
  p.retire_at = now + std::max(Random(opt_.session_life) - age, Clock::duration(10s));
  // The lock is taken only now, after the storage calls and after Random.
  std::lock_guard lock(mu_);
  ++opened_;
  parked_.emplace(p.id, std::move(p));
  return true;
}

// Blocks until the new incarnation serves or has failed. It runs on Run's thread, so no server is
// restarted and no memory sampled meanwhile, while the terminals go on sending and collect
// failures.
bool Soak::StartGateway() {
  {
    std::error_code ec;
    // The log keeps growing over the incarnations. Remembering its size before the launch keeps an
    // earlier incarnation's line about the warm cache from being taken for the new one's.
    log_offset_ = std::filesystem::file_size(gateway_->Dir() + "/tellora.log", ec);
    if (ec) log_offset_ = 0;
  }
  const auto launched = Clock::now();
  gateway_->Start();
  // Its own log line says the cache is warm; only this incarnation's part counts.
  for (auto until = launched + kGatewayStartPatience; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    // A gateway that has already exited will not write the line any more, so there is no point in
    // waiting out the patience.
    if (!gateway_->Proc().Running()) break;
    std::ifstream log(gateway_->Dir() + "/tellora.log");
    log.seekg(static_cast<std::streamoff>(log_offset_));
    std::stringstream text;
    text << log.rdbuf();
    // The for statement's last part sleeps 200 ms before the next look, on continue too.
    if (text.str().find("cache was warmed up in") == std::string::npos) continue;
    if (!gateway_->WaitUntilServing(std::chrono::duration_cast<std::chrono::seconds>(kGatewayStartPatience))) break;
    Incarnation inc;
    inc.pid = gateway_->Proc().Pid();
    inc.started_utc = UTCNow();
    inc.started = Clock::now();
    {
      std::lock_guard lock(mu_);
      // The first incarnation is number 1; the number links the report's table with the rows of
      // rss.csv.
      inc.number = static_cast<int>(incarnations_.size()) + 1;
      incarnations_.push_back(inc);
    }
    events_.Log("gateway incarnation " + std::to_string(inc.number) + " (pid " + std::to_string(inc.pid) +
                ") serving, cache warm, " + Fixed(Seconds(Clock::now() - launched)) + " s after its start");
    return true;
  }
  events_.Log("the gateway did not come up within " + base::FormatDuration(kGatewayStartPatience) +
              "; its log: " + gateway_->Dir() + "/tellora.log");
  // It may still be running without serving, so it is stopped before the failure is reported.
  gateway_->Proc().Stop();
  return false;
}

// The process is killed without a chance to finish anything, which leaves unapplied payments in
// the journal for the next incarnation.
void Soak::KillGateway() {
  const auto now = Clock::now();
  gateway_->Proc().Signal(SIGKILL);
  // Waits until the process is really gone, because StartGateway launches the next one on the same
  // directory right away.
  gateway_->Proc().Wait();
  std::lock_guard lock(mu_);
  Incarnation& inc = incarnations_.back();
  inc.end = "killed -9 after " + Fixed(Minutes(now - inc.started)) + " min";
  events_.Log("gateway incarnation " + std::to_string(inc.number) + " " + inc.end);
  events_.Count("gateway killed -9", "incarnation " + std::to_string(inc.number) + ", " + inc.end);
}

// Closed sessions are checked a last time and removed with their card and
// car, so that the stored data keeps its size, once no journal record names
// them: the journal is read beside the gateway, without disturbing it. A
// session closed a moment ago waits for a request a terminal gave up on,
// which the gateway may still be journalling.
void Soak::PurgeClosed() {
  // Each step passes on the error of the one before, so the single check below covers opening,
  // reading and decoding. On an error nothing is removed, since it is then unknown which sessions
  // the journal still names; the next purge tries again.
  auto reader = database::Reader::Open(gateway_->Dir());
  auto snapshot = reader ? reader->Read() : base::Fail(reader.error());
  auto records = snapshot ? snapshot->Records() : base::Fail(snapshot.error());
  if (!records) {
    events_.Log("journal: " + base::ErrorText(records.error()));
    return;
  }
  const auto settled = Clock::now() - kCloseSettles;
  std::vector<Parked> closed;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : parked_) {
      // The phase and the age are looked at after the journal was read.
      if (p.phase != Parked::Closed || p.closed_at > settled) continue;
      const bool named = std::any_of(records->begin(), records->end(), [&](const database::Record& r) {
        // A record may lack the session's id and name only its card inside the request, so the
        // text is searched for the card as well.
        return r.SessionID == id || r.Value.find("<CardId>" + p.card + "</CardId>") != std::string::npos;
      });
      if (!named) closed.push_back(p);
    }
  }
  for (const auto& p : closed) {
    std::function<void()> cancel;
    const base::Context ctx = Call(cancel);
    auto stored = store_->GetSession(ctx, p.id);
    // The order matters: the session is read first because its payments are judged below, and
    // removed last, after its card and car. A failure at any step ends the chain and leaves the
    // entry in parked_, so a later purge takes it up again.
    const bool removed = stored && (p.detached || Detach(ctx, p)) && !store_->RemoveSession(ctx, p.id);
    cancel();
    if (!removed) continue;
    std::lock_guard lock(mu_);
    // Judging and erasing happen under one lock and only after the removal succeeded, so
    // VerifyRemaining does not count this session a second time.
    verdict_.Judge(p.id, p.acked, **stored);
    parked_.erase(p.id);
    ++purged_;
  }
}

// Runs on Run's thread and blocks it for the whole downtime, so the driver never has etcd and NATS
// down at once and never kills the gateway while etcd is stopped.
void Soak::RestartEtcd() {
  const auto down = Random({2s, 8s});
  etcd_->Stop();
  events_.Log("etcd stopped for " + Fixed(Seconds(down)) + " s");
  std::this_thread::sleep_for(down);
  if (base::Error err = etcd_->Start()) {
    events_.Log("etcd did not come back: " + base::ErrorText(err) + "; trying again");
    etcd_->Stop();
    if ((err = etcd_->Start())) events_.Log("etcd did not come back again: " + base::ErrorText(err));
  }
  events_.Log("etcd started again (same data)");
  events_.Count("etcd restarted", "down " + Fixed(Seconds(down)) + " s");
}

void Soak::RestartNats() {
  const auto down = Random({2s, 8s});
  nats_->Stop();
  events_.Log("NATS stopped for " + Fixed(Seconds(down)) + " s");
  std::this_thread::sleep_for(down);
  if (base::Error err = nats_->Start()) events_.Log("NATS did not come back: " + base::ErrorText(err));
  events_.Log("NATS started again");
  events_.Count("NATS restarted", "down " + Fixed(Seconds(down)) + " s");
}

void Soak::SampleRSS() {
  std::lock_guard lock(mu_);
  if (incarnations_.empty()) return;
  Incarnation& inc = incarnations_.back();
  const auto [kb, anon] = Resident(inc.pid);
  // A process that has ended gives -1. The sample is dropped whole, so rss and anon keep the same
  // length.
  if (kb < 0 || anon < 0) return;
  inc.rss.emplace_back(Seconds(Clock::now() - inc.started), kb);
  inc.anon.push_back(anon);
  // Opened and closed for each sample, so the rows so far are in the file if the run is cut short.
  // The report describes the columns in this order.
  std::ofstream(opt_.run_dir + "/rss.csv", std::ios::app)
      << inc.number << ',' << Fixed(inc.rss.back().first, 0) << ',' << kb << ',' << anon << '\n';
}

// One terminal's share of the traffic: ParkingCheck by card and by car,
// ParkInfoPay with a new UIN each, state reports.
void Soak::Terminal(std::stop_token stop, int index) {
  const std::string base_url = "http://127.0.0.1:" + std::to_string(gateway_->Port());
  auto check = clog::HttpPoster::Create(base_url + "/ParkingCheck", kRequestTimeout);
  auto pay = clog::HttpPoster::Create(base_url + "/ParkInfoPay", kRequestTimeout);
  auto state = clog::HttpPoster::Create(base_url + "/state", kRequestTimeout);
  if (!check || !pay || !state) return events_.Log("HTTP client: cannot be created");
  std::mt19937 rng(std::random_device{}() + index);
  // With 8 terminals at 40 requests/s each sends every 0.2 s.
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kTerminals / opt_.rate));
  // Nobody notifies this pair. It serves as a sleep that the stop token can cut short, so the
  // threads end promptly when the traffic stops.
  std::mutex idle;
  std::condition_variable_any wake;
  // Staggers the terminals across one period, 25 ms apart with the defaults, so they do not all
  // send at the same moment.
  auto next = Clock::now() + period * index / kTerminals;

  // Sorts an answer into three: no answer at all, success, or anything else the gateway said. With
  // needs_code, status 200 is not enough: the body must also carry ResultCode="1", since a refusal
  // may come with status 200.
  auto outcome = [](const base::Result<clog::HttpResponse>& answer, bool needs_code) {
    if (!answer) return Tally::Unanswered;
    const bool ok =
        answer->status == 200 && (!needs_code || answer->body.find("ResultCode=\"1\"") != std::string::npos);
    return ok ? Tally::Success : Tally::Refused;
  };
  auto terminal = [&](const std::string& operation) {
    testsupport::TerminalRequest r;
    r.Operation = operation;
    r.SessionID = "TS-" + std::to_string(index) + "-" + std::to_string(rng());
    r.RequestTime = base::Time::Now().FormatRFC3339();
    return r;
  };

  while (!stop.stop_requested()) {
    // Slots missed while an answer was awaited are dropped, not made up.
    next = std::max(next + period, Clock::now());
    {
      std::unique_lock lock(idle);
      wake.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) break;
    // 0 to 39 pays, 40 to 84 checks and 85 to 99 reports state, which makes 40, 45 and 15 percent.
    const int roll = static_cast<int>(rng() % 100);
    if (roll < kPayShare) {  // ParkInfoPay
      std::string id, card, uin;
      {
        std::lock_guard lock(mu_);
        // With no session payable the slot is simply left unused.
        if (payable_.empty()) continue;
        Parked& p = parked_.at(payable_[rng() % payable_.size()]);
        // Raised under the same lock that picked the session, so Retire cannot find it idle
        // between the choice and the request.
        ++p.in_flight;
        id = p.id;
        card = p.card;
        uin = kUINPrefix + std::to_string(++next_uin_);
      }
      testsupport::TerminalRequest r = terminal("ParkInfoPay");
      r.CardID = card;
      testsupport::TerminalPayment payment;
      payment.UIN = uin;
      // The first 19 characters, YYYY-MM-DDTHH:MM:SS, leave out the fraction and the time zone.
      payment.DateTime = base::Time::Now().FormatRFC3339().substr(0, 19);
      r.Payments = {payment};
      const Tally::Outcome result = outcome((*pay)->Post("application/xml", testsupport::RequestXML(r)), true);
      tally_.Add("ParkInfoPay", result);
      std::lock_guard lock(mu_);
      // Looked up again because the lock was released during the request. The entry must still be
      // there: only closed sessions are erased, and none closes while in_flight is above zero.
      Parked& p = parked_.at(id);
      --p.in_flight;
      // Recorded together with the decrement under one lock, so whoever sees in_flight at zero
      // also sees this UIN.
      if (result == Tally::Success) p.acked.push_back(uin);
    } else if (roll < 85) {  // ParkingCheck, by car where the session has one
      std::string card, car;
      {
        std::lock_guard lock(mu_);
        if (payable_.empty()) continue;
        const Parked& p = parked_.at(payable_[rng() % payable_.size()]);
        card = p.card;
        car = p.car;
      }
      testsupport::TerminalRequest r = terminal("ParkingCheck");
      std::string body;
      // Sessions with a car are checked by car on odd rolls, 22 of the 45 values from 40 to 84,
      // and by card on the rest.
      if (car.empty() || roll % 2 == 0) {
        r.CardID = card;
        body = testsupport::RequestXML(r);
      } else {
        // Names the car and no card, so the gateway has to find the session by the car number.
        // Only the parking, session and time values are taken from r.
        body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Request RecordVersion=\"2\" Operation=\"ParkingCheck\">"
            "<PartnerId>P1</PartnerId><ParkingId>" +
            r.ParkingID + "</ParkingId><TermId>T1</TermId><SessionId>" + r.SessionID + "</SessionId><CarNo>" + car +
            "</CarNo><RequestTime>" + r.RequestTime + "</RequestTime></Request>";
      }
      const std::string kind = body.find("<CarNo>") != std::string::npos ? "ParkingCheck (car)" : "ParkingCheck (card)";
      tally_.Add(kind, outcome((*check)->Post("application/xml", body), true));
    } else {  // a pay station's state report
      const std::string body =
          R"({"id":"T1","state":{"date":")" + base::Time::Now().FormatRFC3339() + R"(","summary":1}})";
      // A state report counts as a success on status 200 alone, without looking for a result code.
      tally_.Add("state", outcome((*state)->Post("application/json", body), false));
    }
  }
}

// The parking: sessions whose time is up stop being paid and are closed once
// their acknowledged payments are stored, then removed; new ones take their
// place.
void Soak::ParkingDuty(std::stop_token stop) {
  // As in Terminal, a pause that a stop request ends early; Retire thus runs about once a second
  // and the purge about every 30 s.
  std::mutex idle;
  std::condition_variable_any wake;
  auto next_purge = Clock::now() + kPurgePeriod;
  while (!stop.stop_requested()) {
    Retire(Clock::now());
    if (Clock::now() >= next_purge) {
      PurgeClosed();
      next_purge = Clock::now() + kPurgePeriod;
    }
    std::unique_lock lock(idle);
    wake.wait_for(lock, stop, 1s, [] { return false; });
  }
}

// Moves the phases on under mu_ and only collects the work for the storage. That work follows with
// the lock released, because it is slow and because OpenSession and TryClose take mu_ themselves.
void Soak::Retire(Clock::time_point now) {
  std::vector<std::string> closing;
  std::vector<Parked> detaching;
  int live = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : parked_) {
      // The checks stand in the order of the phases, so after a long storage outage one pass may
      // take a session from Opening through to the closing list.
      if (p.phase == Parked::Opening && now >= p.payable_at) {
        p.phase = Parked::Payable;
        payable_.push_back(id);
      }
      if (p.phase == Parked::Payable && now >= p.retire_at) {
        p.phase = Parked::Retiring;
        std::erase(payable_, id);
      }
      // A session whose closing fails stays Retiring and is collected again on the next pass,
      // which is why TryClose's result is ignored below.
      if (p.phase == Parked::Retiring && p.in_flight == 0) closing.push_back(id);
      if (p.phase == Parked::Closed && !p.detached) detaching.push_back(p);
      // Retiring and closed sessions do not count. With 200 wanted and 197 still opening or
      // payable, three new ones are opened at once, so the storage holds somewhat more than the
      // configured number.
      if (p.phase == Parked::Opening || p.phase == Parked::Payable) ++live;
    }
  }
  for (; live < opt_.sessions; ++live) {
    if (!OpenSession()) break;  // etcd away: the next round tries again
  }
  for (const auto& id : closing) TryClose(id);
  for (const auto& p : detaching) {
    std::function<void()> cancel;
    // Call sets cancel while the argument is evaluated, so it is ready to be called on the next
    // line.
    const bool done = Detach(Call(cancel), p);
    cancel();
    std::lock_guard lock(mu_);
    // Removed meanwhile by a purge, which detaches it too.
    if (auto it = parked_.find(p.id); done && it != parked_.end()) it->second.detached = true;
  }
}

// Removes a closed session's card and car, as the parking does when the car
// leaves; the session itself stays until no journal record can name it.
bool Soak::Detach(const base::Context& ctx, const Parked& p) {
  // RemoveCard returns an error that tests true on failure, while Delete returns a result; true
  // from this method means that the card, and the car if there is one, are gone.
  if (store_->RemoveCard(ctx, p.card)) return false;
  return p.car.empty() || etcd_client_->Delete(ctx, storage::CarKey(p.car)).has_value();
}

// Closes the session under its storage lock, as the gateway's worker writes
// it, once every acknowledged payment is in it: the worker's writes are
// never overwritten and none is still to come.
bool Soak::TryClose(const std::string& id) {
  std::vector<std::string> acked;
  std::string card;
  {
    std::lock_guard lock(mu_);
    // This list is final: the session is Retiring, so no terminal picks it any more, and no
    // request for it was open when Retire chose it.
    acked = parked_.at(id).acked;
    card = parked_.at(id).card;
  }
  std::function<void()> cancel;
  const base::Context ctx = Call(cancel);
  auto stored = store_->GetSession(ctx, id);
  // A first look without the lock, so that the worker is not kept waiting while payments are still
  // on their way from the journal.
  if (!stored || !HoldsAll(**stored, acked)) return cancel(), false;
  auto lock = store_->LockSessionForUpdate(ctx, id, card);
  if (!lock) return cancel(), false;
  model::Session session = *(*lock)->Current().Session;
  // Checked again on the copy read under the lock, because that is the copy written back below; a
  // payment missing from it would be missing from the closed session.
  if (!HoldsAll(session, acked)) {
    (*lock)->Release(ctx);
    return cancel(), false;
  }
  session.Status = model::SessionStatus::Closed;
  session.Stop = base::Time::Now();
  session.LastChanged = session.Stop;
  const base::Error err = (*lock)->Commit(ctx, session);
  cancel();
  // The phase stays Retiring after a failed commit, so the next pass of Retire tries again.
  if (err) return false;
  std::lock_guard guard(mu_);
  parked_.at(id).phase = Parked::Closed;
  // Starts the kCloseSettles wait that PurgeClosed observes.
  parked_.at(id).closed_at = Clock::now();
  ++closed_;
  return true;
}

// After the traffic: waits until every session holds its acknowledged
// payments, or nothing moved for kDrainStall.
bool Soak::AwaitStored() {
  // No count can equal -1, so the first shortfall is always logged and starts the stall clock
  // afresh.
  int64_t last_missing = -1;
  auto last_progress = Clock::now();
  while (Clock::now() - last_progress < kDrainStall) {
    std::vector<std::pair<std::string, std::vector<std::string>>> wanted;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, p] : parked_) wanted.emplace_back(id, p.acked);
    }
    int64_t missing = 0;
    for (const auto& [id, acked] : wanted) {
      std::function<void()> cancel;
      auto stored = store_->GetSession(Call(cancel), id);
      cancel();
      if (!stored) {
        // A session that cannot be read counts with all its payments as missing, so the wait goes
        // on through a storage failure.
        missing += static_cast<int64_t>(acked.size());
        continue;
      }
      std::set<std::string> held;
      for (const auto& payment : (*stored)->Payments) held.insert(payment.UIN);
      for (const auto& uin : acked) missing += !held.contains(uin);
    }
    if (missing == 0) return true;
    // Any change of the number counts as progress. If it stays at 3, say, for 5 min, the wait is
    // given up, while a slow but steady drain may take as long as it needs.
    if (missing != last_missing) {
      events_.Log(std::to_string(missing) + " acknowledged payments not yet in their sessions");
      last_missing = missing;
      last_progress = Clock::now();
    }
    std::this_thread::sleep_for(5s);
  }
  events_.Log("gave up waiting: nothing stored for " + base::FormatDuration(kDrainStall));
  return false;
}

// Judges what PurgeClosed has not removed, closed or not. It must follow the end of the parking
// thread, or a session could be judged twice.
void Soak::VerifyRemaining() {
  std::vector<Parked> left;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : parked_) left.push_back(p);
  }
  for (const auto& p : left) {
    std::function<void()> cancel;
    auto stored = store_->GetSession(Call(cancel), p.id);
    cancel();
    model::Session none;
    std::lock_guard lock(mu_);
    // A session that cannot be read is judged as an empty one, so its acknowledged payments all
    // count as lost.
    verdict_.Judge(p.id, p.acked, stored ? **stored : none);
  }
}

// Returns the exit code. The order after the traffic matters: a last sample while the gateway
// lives, the wait for the payments, the gateway's stop, the journal's count, the final judgement
// and then the report.
int Soak::Run() {
  const std::string started_utc = UTCNow();
  events_.Log("soak: " + base::FormatDuration(opt_.duration) + " at " + Fixed(opt_.rate) + " requests/s over " +
              std::to_string(opt_.sessions) + " sessions; run directory " + opt_.run_dir);
  // The first step that fails stops the rest, and the run ends with 2 and without a report.
  if (!StartPeers() || !SeedConfiguration() || !StartGateway()) return 2;

  const auto start = Clock::now();
  const auto end = start + opt_.duration;
  auto next_etcd = start + Random(opt_.etcd_every);
  auto next_nats = start + Random(opt_.nats_every);
  auto next_kill = start + Random(opt_.kill_every);
  auto next_sample = start;
  bool ok = true;
  {
    // Leaving this block destroys the jthreads, which asks each to stop and joins it, the parking
    // first. A terminal finishes its request before it ends. After the block no other thread of
    // the driver touches the shared state.
    std::vector<std::jthread> terminals;
    for (int i = 0; i < kTerminals; ++i) terminals.emplace_back([this, i](std::stop_token s) { Terminal(s, i); });
    std::jthread parking([this](std::stop_token s) { ParkingDuty(s); });
    events_.Log("traffic started");

    auto last_progress = start;
    while (Clock::now() < end && !interrupted && ok) {
      // One reading serves all the checks of a pass, even when a restart in between takes seconds.
      const auto now = Clock::now();
      if (now >= next_sample) {
        SampleRSS();
        next_sample = now + kRSSPeriod;
      }
      if (now >= next_etcd) {
        RestartEtcd();
        // Counted from the end of the restart, so the downtime does not shorten the interval; the
        // NATS and kill schedules work alike.
        next_etcd = Clock::now() + Random(opt_.etcd_every);
      }
      if (now >= next_nats) {
        RestartNats();
        next_nats = Clock::now() + Random(opt_.nats_every);
      }
      if (now >= next_kill) {
        KillGateway();
        // A failed start ends the traffic, yet the payments are still verified and the report
        // written before 2 is returned.
        ok = StartGateway();
        next_kill = Clock::now() + Random(opt_.kill_every);
      } else if (!gateway_->Proc().Running()) {
        // Reached only when no kill was due in this pass. The next kill keeps its time, and the
        // early end shows up in the report's timeline.
        events_.Log("the gateway ended on its own; its log: " + gateway_->Dir() + "/tellora.log");
        events_.Count("gateway ended on its own", "");
        {
          std::lock_guard lock(mu_);
          incarnations_.back().end = "ended on its own";
        }
        ok = StartGateway();
      }
      if (now - last_progress >= 1min) {
        const auto counts = tally_.Counts();
        std::string line = "progress " + Fixed(Minutes(now - start)) + " min:";
        for (const auto& [kind, c] : counts)
          line += " " + kind + " " + std::to_string(c[0]) + "/" + std::to_string(c[0] + c[1] + c[2]);
        std::lock_guard lock(mu_);
        events_.Log(line + "; sessions opened " + std::to_string(opened_) + ", closed " + std::to_string(closed_) +
                    ", removed " + std::to_string(purged_));
        last_progress = now;
      }
      std::this_thread::sleep_for(200ms);
    }
    events_.Log(interrupted ? "interrupted: traffic stops" : "traffic stops");
  }
  // Includes the time the threads took to finish, and is what the report divides the requests by.
  const auto ran = Clock::now() - start;
  SampleRSS();

  // The result is not needed: VerifyRemaining judges each session by what it holds, whether or not
  // the wait succeeded.
  AwaitStored();
  // Stopped on purpose, the gateway leaves its journal to be read: what is
  // left there was never applied.
  gateway_->Proc().Stop(30s);
  {
    std::lock_guard lock(mu_);
    // An incarnation that was killed or ended on its own already carries its note and keeps it.
    if (!incarnations_.empty() && incarnations_.back().end == "still running at the end")
      incarnations_.back().end =
          "stopped at the end after " + Fixed(Minutes(Clock::now() - incarnations_.back().started)) + " min";
  }
  size_t journal_left = 0;
  if (auto db = database::New(ctx_, gateway_->Dir())) {
    if (auto depth = (*db)->GetDepth()) journal_left = depth->Records;
  }
  events_.Log("gateway stopped; " + std::to_string(journal_left) + " records left in its journal");
  VerifyRemaining();

  std::error_code ec;
  // The form with an error code does not throw, so a failed copy of the log cannot cost the
  // report.
  std::filesystem::copy_file(gateway_->Dir() + "/tellora.log", opt_.run_dir + "/tellora.log",
                             std::filesystem::copy_options::overwrite_existing, ec);
  WriteReport(started_utc, ran, journal_left);
  billing_.Stop();
  events_.Log("acknowledged " + std::to_string(verdict_.acknowledged) + ", stored " + std::to_string(verdict_.stored) +
              ", lost " + std::to_string(verdict_.lost) + ", duplicated " + std::to_string(verdict_.duplicated) +
              "; report " + opt_.report);
  // A gateway that could not be started again outranks the payments' verdict: the code is 2 even
  // if payments were lost.
  if (!ok) return 2;
  return verdict_.lost > 0 || verdict_.duplicated > 0 ? 1 : 0;
}

// The sample taken at or just after the given uptime; none when the
// incarnation did not live that long.
std::optional<std::pair<double, long>> SampleAt(const Incarnation& inc, Clock::duration uptime) {
  // Samples are in order of time, so the first match is the nearest. Taken every 5 s, the one for
  // 60 s of uptime normally falls between 60 and 65 s.
  for (const auto& s : inc.rss)
    if (s.first >= Seconds(uptime)) return s;
  return std::nullopt;
}

// The highest sample from the given uptime on for span, as the peak after it
// is the highest: the resident size swings by a megabyte or so between two
// samples as the gateway gives its free heap pages back and takes them again,
// and one sample alone may fall on either side. None when the incarnation did
// not live that long.
std::optional<std::pair<double, long>> HighestIn(const Incarnation& inc, Clock::duration from, Clock::duration span) {
  std::optional<std::pair<double, long>> high;
  for (const auto& s : inc.rss) {
    // The window includes its start and not its end: from 5 min over 1 min it is 300 s up to but
    // not including 360 s.
    if (s.first < Seconds(from) || s.first >= Seconds(from + span)) continue;
    if (!high || s.second > high->second) high = s;
  }
  return high;
}

// For example 51200 kB gives "50.0".
std::string MiB(long kb) { return Fixed(kb / 1024.0); }

// Reads verdict_, incarnations_ and the counters without mu_, so it may run only after the traffic
// and parking threads have been joined.
void Soak::WriteReport(const std::string& started_utc, Clock::duration ran, size_t journal_left) {
  std::ostringstream r;
  r << "# Soak run " << started_utc << "\n\n";
  r << "bench/soak: the gateway under mixed terminal traffic while etcd and NATS restart and the gateway is killed "
       "with -9 and started again on the same data directory; the parking closes sessions (under the session lock, "
       "once their acknowledged payments are stored) and opens new ones.\n\n";
  r << "## Parameters\n\n";
  r << "| | |\n|---|---|\n";
  r << "| duration | " << base::FormatDuration(opt_.duration) << " (traffic ran " << Fixed(Minutes(ran)) << " min) |\n";
  r << "| rate | " << Fixed(opt_.rate) << " requests/s from " << kTerminals << " terminals |\n";
  r << "| mix | 40 % ParkInfoPay (one payment, a new UIN each), 45 % ParkingCheck (by card, or by car number for "
       "half of the checks of sessions with a car), 15 % state reports |\n";
  r << "| sessions | " << opt_.sessions << " active, every third with a car; each paid for "
    << base::FormatDuration(opt_.session_life.low) << " to " << base::FormatDuration(opt_.session_life.high)
    << ", then closed; the first ones seeded at every age with the payments of that age |\n";
  r << "| gateway killed (-9) | at " << base::FormatDuration(opt_.kill_every.low) << " to "
    << base::FormatDuration(opt_.kill_every.high) << " of uptime |\n";
  // The downtime of 2 to 8 s is plain text here and in the NATS row and repeats the ranges in
  // RestartEtcd and RestartNats.
  r << "| etcd restarted | every " << base::FormatDuration(opt_.etcd_every.low) << " to "
    << base::FormatDuration(opt_.etcd_every.high) << ", down 2 to 8 s, same data |\n";
  r << "| NATS restarted | every " << base::FormatDuration(opt_.nats_every.low) << " to "
    << base::FormatDuration(opt_.nats_every.high) << ", down 2 to 8 s |\n";
  r << "| machine | " << opt_.machine << " |\n";
  r << "| commit | " << opt_.commit << " |\n";
  r << "| run directory | " << opt_.run_dir << " (events.log, rss.csv, tellora.log) |\n\n";

  r << "## Events\n\n| event | times |\n|---|---|\n";
  for (const auto& [kind, n] : events_.Counts()) r << "| " << kind << " | " << n << " |\n";
  r << "\nTimeline (UTC):\n\n";
  for (const auto& line : events_.Timeline()) r << "- " << line << "\n";
  r << "\nEvery event with its timestamp is in events.log of the run directory.\n\n";

  r << "## Requests\n\n| request | success | other answer | no answer | all |\n|---|---|---|---|---|\n";
  for (const auto& [kind, c] : tally_.Counts())
    r << "| " << kind << " | " << c[0] << " | " << c[1] << " | " << c[2] << " | " << c[0] + c[1] + c[2] << " |\n";
  int64_t all = 0;
  for (const auto& [kind, c] : tally_.Counts()) all += c[0] + c[1] + c[2];
  r << "\n" << all << " requests, " << Fixed(double(all) / Seconds(ran)) << " requests/s reached.\n";
  r << "\nSuccess: HTTP 200 with ResultCode 1 (state: HTTP 200). No answer: the connection failed or timed out, "
       "as while the gateway was down.\n\n";

  r << "## Payments\n\n| | |\n|---|---|\n";
  r << "| acknowledged | " << verdict_.acknowledged << " |\n";
  r << "| stored in their session | " << verdict_.stored << " |\n";
  r << "| lost | " << verdict_.lost << " |\n";
  r << "| duplicated | " << verdict_.duplicated << " |\n";
  r << "| stored without a success answer | " << verdict_.unacknowledged_stored
    << " (journalled, the answer lost to a kill) |\n";
  r << "| records left in the journal | " << journal_left << " |\n";
  r << "| sessions opened / closed / removed | " << opened_ << " / " << closed_ << " / " << purged_ << " |\n\n";
  if (!verdict_.evidence.empty()) {
    r << "Lost or duplicated:\n\n";
    for (const auto& line : verdict_.evidence) r << "- " << line << "\n";
    r << "\n";
  }

  r << "## Gateway memory (VmRSS, MiB) per incarnation\n\n";
  r << "| # | started | end | at 1 min | minute 5 (highest) | peak | last | within 10 % from minute 5 to the end |\n";
  r << "|---|---|---|---|---|---|---|---|\n";
  for (const auto& inc : incarnations_) {
    const auto warm = SampleAt(inc, kWarmUp);
    const auto five = HighestIn(inc, kJudgedFrom, kReferenceSpan);
    // The peak covers the whole life, its first minutes included, while the growth below looks
    // only from minute 5 on; the two may therefore differ.
    long peak = 0;
    for (const auto& s : inc.rss) peak = std::max(peak, s.second);
    const double uptime = inc.rss.empty() ? 0 : inc.rss.back().first;
    std::string judged;
    // Uptime is that of the last sample. The reference can be missing even in a longer life, when
    // a pause in the sampling covers the whole window.
    if (uptime < Seconds(kTooShort) || !five) {
      judged = "too short to judge (" + Fixed(uptime / 60) + " min)";
    } else {
      long high = 0;
      for (const auto& s : inc.rss)
        if (s.first >= Seconds(kJudgedFrom)) high = std::max(high, s.second);
      // Never negative, because the reference window is part of the range searched for high. From
      // 51200 kB in minute 5 to 55296 kB later is 0.08, "yes" with 8.0 %; 56832 kB is 0.11, "NO".
      const double growth = double(high) / double(five->second) - 1;
      judged = (growth <= kMemoryTolerance ? "yes" : "NO") + std::string(", highest ") + Fixed(growth * 100) +
               " % above minute 5's highest over " + Fixed(uptime / 60) + " min";
    }
    r << "| " << inc.number << " | " << inc.started_utc << " | " << inc.end << " | " << (warm ? MiB(warm->second) : "-")
      << " | " << (five ? MiB(five->second) : "-") << " | " << MiB(peak) << " | "
      << (inc.rss.empty() ? "-" : MiB(inc.rss.back().second)) << " | " << judged << " |\n";
  }
  r << "\nSamples every " << base::FormatDuration(kRSSPeriod)
    << " (rss.csv: incarnation, seconds of uptime, VmRSS kB, RssAnon kB). Per incarnation, one sample a minute,"
       " VmRSS (of it anonymous: heap and thread stacks; the rest is mapped files: code and the journal):\n\n";
  for (const auto& inc : incarnations_) {
    r << "- " << inc.number << ":";
    double next = 0;
    for (size_t i = 0; i < inc.rss.size(); ++i) {
      // Takes the first sample at least 60 s after the one printed before: after one at 3 s comes
      // the first from 63 s on.
      if (inc.rss[i].first < next) continue;
      r << " " << MiB(inc.rss[i].second) << " (" << MiB(inc.anon[i]) << ")";
      next = inc.rss[i].first + 60;
    }
    r << "\n";
  }
  // The report is put together in memory and written in one go, replacing a file of that name.
  std::ofstream(opt_.report) << r.str();
}

base::Result<Span> ParseSpan(const std::string& text) {
  // Splits at the first dash, so "10m-25m" gives 10m and 25m.
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return base::Fail(base::NewError("a span is LOW-HIGH, e.g. 10m-25m"));
  auto low = base::ParseDuration(text.substr(0, dash));
  auto high = base::ParseDuration(text.substr(dash + 1));
  if (!low) return base::Fail(low.error());
  if (!high) return base::Fail(high.error());
  // Equal ends are allowed and make a fixed interval, as in 5m-5m. Zero or a reversed pair is
  // refused, because Random needs low <= high and Run needs time to pass between events.
  if (*low <= base::Duration{0} || *high < *low) return base::Fail(base::NewError("the span " + text + " is empty"));
  return Span{*low, *high};
}

int Usage(const char* self, const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: %s --run-dir DIR --report FILE --tellora BIN --billing-demo BIN [--duration 1h] "
               "[--rate 40] [--sessions 200] [--kill-every 10m-25m] [--etcd-every 3m-7m] [--nats-every 3m-7m] "
               "[--session-life 3m-12m] [--commit TEXT] [--machine TEXT]\n",
               why.c_str(), self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The letters serve only as keys for the switch below; no short options are defined.
  static const option kOptions[] = {
      {"run-dir", required_argument, nullptr, 'd'},      {"report", required_argument, nullptr, 'r'},
      {"tellora", required_argument, nullptr, 't'},      {"billing-demo", required_argument, nullptr, 'b'},
      {"duration", required_argument, nullptr, 'D'},     {"rate", required_argument, nullptr, 'R'},
      {"sessions", required_argument, nullptr, 's'},     {"kill-every", required_argument, nullptr, 'k'},
      {"etcd-every", required_argument, nullptr, 'e'},   {"nats-every", required_argument, nullptr, 'n'},
      {"commit", required_argument, nullptr, 'c'},       {"machine", required_argument, nullptr, 'm'},
      {"session-life", required_argument, nullptr, 'l'}, {nullptr, 0, nullptr, 0}};
  Options opt;
  for (int c; (c = getopt_long_only(argc, argv, "", kOptions, nullptr)) != -1;) {
    const std::string value = optarg ? optarg : "";
    // Returns an empty text on success, which the check after the switch takes as good. On failure
    // the default stays in place and the error text goes to Usage.
    auto span = [&](Span& into) {
      auto parsed = ParseSpan(value);
      if (parsed) into = *parsed;
      return parsed ? std::string() : base::ErrorText(parsed.error());
    };
    std::string bad;
    switch (c) {
      case 'd': opt.run_dir = value; break;
      case 'r': opt.report = value; break;
      case 't': opt.tellora = value; break;
      case 'b': opt.billing_demo = value; break;
      case 'c': opt.commit = value; break;
      case 'm': opt.machine = value; break;
      case 'D':
        if (auto d = base::ParseDuration(value); d && *d > base::Duration{0})
          opt.duration = *d;
        else
          bad = "--duration " + value;
        break;
      case 'R':
        // atof gives 0 for text that is no number, so the test for a positive value refuses "abc"
        // as well as 0; atoi for the sessions works the same way. Both values are later divided
        // by.
        opt.rate = std::atof(value.c_str());
        bad = opt.rate > 0 ? "" : "--rate " + value;
        break;
      case 's':
        opt.sessions = std::atoi(value.c_str());
        bad = opt.sessions > 0 ? "" : "--sessions " + value;
        break;
      case 'k': bad = span(opt.kill_every); break;
      case 'e': bad = span(opt.etcd_every); break;
      case 'n': bad = span(opt.nats_every); break;
      case 'l': bad = span(opt.session_life); break;
      default: return Usage(argv[0], "unknown option");
    }
    if (!bad.empty()) return Usage(argv[0], bad);
  }
  if (opt.run_dir.empty() || opt.report.empty() || opt.tellora.empty() || opt.billing_demo.empty())
    return Usage(argv[0], "--run-dir, --report, --tellora and --billing-demo are needed");

  clog::SetDefaultLevel(clog::Level::Error);
  // The servers' and the gateway's directories go under the run directory.
  setenv("TMPDIR", opt.run_dir.c_str(), 1);
  // The handler only sets the flag, as little else is allowed in one. Run sees it on its next pass
  // and still waits for the payments, verifies them and writes the report.
  signal(SIGINT, [](int) { interrupted = true; });
  signal(SIGTERM, [](int) { interrupted = true; });
  // Writing to a connection whose other end was killed would otherwise end the driver itself;
  // ignored, the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  return Soak(std::move(opt)).Run();
}
