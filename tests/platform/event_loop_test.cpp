/*
 * Checks the order in which services start and stop, and the event loop that stops them when it
 * ends. Helper services write into a journal owned by the test, so an order of calls can be
 * compared as a plain list of strings. The loop runs on a helper thread while the test's thread
 * posts functions to it or asks it to stop. run() returns after the services have stopped and
 * their ports have reported closing, so the journal is complete once LoopThread sees it finish.
 */
#include "platform/event_loop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_container.hpp"

namespace zolmar::platform {
namespace {

using namespace std::chrono_literals;

// Records start and stop calls into a shared journal.
class RecordingService : public Service {
 public:
  // The journal is held by reference and shared between services, so it must outlive them. The
  // tests declare it before the container or loop that holds the services.
  RecordingService(std::string name, std::vector<std::string>& journal, bool fail_start = false,
                   bool fail_stop = false)
      : name_(std::move(name)), journal_(journal), fail_start_(fail_start), fail_stop_(fail_stop) {}

  void start() override {
    // Written before the throw, so a start that fails still shows in the journal. stop() does the
    // same.
    journal_.push_back("start " + name_);
    if (fail_start_)
      throw std::runtime_error("cannot start " + name_);
  }
  void stop() override {
    journal_.push_back("stop " + name_);
    if (fail_stop_)
      throw std::runtime_error("cannot stop " + name_);
  }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  bool fail_start_;
  bool fail_stop_;
};

// Runs the loop on a helper thread, as the main thread does in the process;
// fails the test instead of hanging when run() does not return.
class LoopThread {
 public:
  // Launched as async, since a deferred call would not run until somebody waited for it. The loop
  // is captured by reference and must outlive this object.
  explicit LoopThread(EventLoop& loop)
      : done_(std::async(std::launch::async, [&loop] { loop.run(); })) {}
  bool finished_within(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }
  // Waits for run() to return, so the helper thread is done with the loop before the loop,
  // declared earlier in the tests, is destroyed.
  ~LoopThread() {
    if (done_.valid())
      done_.wait();
  }

 private:
  std::future<void> done_;
};

TEST(ServiceContainer, StartsInOrderAndStopsInReverseOrder) {
  std::vector<std::string> journal;
  ServiceContainer container;
  EXPECT_EQ(container.name(), "zolmarauthproxy");
  container.add(std::make_shared<RecordingService>("a", journal));
  container.add(std::make_shared<RecordingService>("b", journal));
  container.add(std::make_shared<RecordingService>("c", journal));

  container.start_all();
  container.stop_all();
  container.stop_all();  // nothing is stopped twice

  EXPECT_EQ(journal, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b",
                                               "stop a"}));
}

TEST(ServiceContainer, StartFailureReachesCallerAndLaterStopsOnlyStartedOnes) {
  std::vector<std::string> journal;
  ServiceContainer container;
  container.add(std::make_shared<RecordingService>("a", journal));
  container.add(std::make_shared<RecordingService>("b", journal, /*fail_start=*/true));
  container.add(std::make_shared<RecordingService>("c", journal));

  EXPECT_THROW(container.start_all(), std::runtime_error);
  container.stop_all();

  // b failed to start, so it is not stopped, and c was never reached. The failed start itself
  // stops nothing: "stop a" comes from the stop_all() call.
  EXPECT_EQ(journal, (std::vector<std::string>{"start a", "start b", "stop a"}));
}

TEST(ServiceContainer, FailingStopDoesNotKeepOthersRunning) {
  std::vector<std::string> journal;
  std::vector<std::string> reported;
  ServiceContainer container;
  container.add(std::make_shared<RecordingService>("a", journal));
  container.add(std::make_shared<RecordingService>("b", journal, false, /*fail_stop=*/true));
  container.start_all();

  // The handler gets the failure as an exception_ptr and has to rethrow it to read its text. "stop
  // a" after "stop b" in the journal shows that stopping went on past the failure.
  container.stop_all([&](std::string_view, std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.push_back(e.what());
    }
  });

  EXPECT_EQ(journal, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
  EXPECT_EQ(reported, std::vector<std::string>{"cannot stop b"});
}

TEST(EventLoop, StopFromAnotherThreadStopsServicesBeforeRunReturns) {
  std::vector<std::string> journal;
  EventLoop loop;
  loop.services().add(std::make_shared<RecordingService>("a", journal));
  loop.services().add(std::make_shared<RecordingService>("b", journal));
  loop.services().start_all();
  {
    LoopThread runner(loop);
    // Neither service gives the loop any work, so this shows that run() waits for stop() rather
    // than returning when it is idle.
    EXPECT_FALSE(runner.finished_within(50ms));
    std::thread([&] { loop.stop(); }).join();
    ASSERT_TRUE(runner.finished_within(10s));
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
  // The services were stopped by the loop; the test never calls stop_all().
  EXPECT_FALSE(loop.services().running());
}

TEST(EventLoop, RepeatedStopsChangeNothing) {
  std::vector<std::string> journal;
  EventLoop loop;
  loop.services().add(std::make_shared<RecordingService>("a", journal));
  loop.services().start_all();
  // Stops from several threads at once and from inside the loop itself.
  loop.post([&] { loop.stop(); });
  std::vector<std::thread> stoppers;
  // These four stops are all made before run() begins, since the threads are joined first. The
  // posted one follows inside the loop, and still a is stopped just once.
  for (int i = 0; i < 4; ++i)
    stoppers.emplace_back([&] { loop.stop(); });
  for (auto& t : stoppers)
    t.join();
  LoopThread runner(loop);
  ASSERT_TRUE(runner.finished_within(10s));
  EXPECT_EQ(journal, (std::vector<std::string>{"start a", "stop a"}));
}

TEST(EventLoop, PostedFunctionsRunOnLoopThreadInOrderPerPoster) {
  EventLoop loop;
  // 4 threads with 500 posts each make 2000 functions. Order is promised for each poster by
  // itself, not between posters, so each has its own list.
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 500;
  std::vector<std::vector<int>> seen(THREADS);
  std::thread::id loop_thread;
  bool all_on_loop_thread = true;

  LoopThread runner(loop);
  // Posted before the poster threads exist, so loop_thread is set by the time their functions
  // compare against it.
  loop.post([&] { loop_thread = std::this_thread::get_id(); });
  std::vector<std::thread> posters;
  for (int t = 0; t < THREADS; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // t and i are copied because both variables move on before the function runs. The lists
        // and the flag need no lock, as the loop's one thread alone writes them.
        loop.post([&, t, i] {
          all_on_loop_thread = all_on_loop_thread && std::this_thread::get_id() == loop_thread &&
                               loop.in_loop_thread();
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& p : posters)
    p.join();
  // Comes after the join and so queues behind the 2000 functions, which all run before the loop is
  // told to stop. Once the future is ready, the test's thread may read what they wrote.
  loop.post([&] { loop.stop(); });
  ASSERT_TRUE(runner.finished_within(10s));

  EXPECT_TRUE(all_on_loop_thread);
  for (int t = 0; t < THREADS; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(PER_THREAD));
    for (int i = 0; i < PER_THREAD; ++i)
      ASSERT_EQ(seen[t][i], i) << "poster " << t;
  }
}

TEST(EventLoop, FailureOfPostedFunctionEndsThatCallOnly) {
  EventLoop loop;
  std::vector<std::string> reported;
  // Called for an exception that leaves a posted function. The second catch is needed for the
  // thrown int, which has no what().
  loop.set_escaped_error_handler([&](std::string_view where, std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.push_back(std::string(where) + ": " + e.what());
    } catch (...) {
      reported.push_back(std::string(where) + ": not a std::exception");
    }
  });
  bool later_ran = false;
  loop.post([] { throw std::runtime_error("boom"); });
  loop.post([] { throw 42; });  // not even a std::exception
  loop.post([&] { later_ran = true; });
  loop.post([&] { loop.stop(); });
  LoopThread runner(loop);
  ASSERT_TRUE(runner.finished_within(10s));

  EXPECT_TRUE(later_ran);
  // The runtime_error and the int, each counted once. The two functions posted after them still
  // ran.
  EXPECT_EQ(loop.escaped_errors(), 2u);
  EXPECT_EQ(reported, (std::vector<std::string>{"posted function: boom",
                                                "posted function: not a std::exception"}));
}

// A service that owns a UDP port, as a RADIUS listener does.
class PortService : public Service {
 public:
  PortService(EventLoop& loop, std::vector<std::string>& journal)
      : loop_(loop), journal_(journal), listener_(std::make_shared<Listener>(journal)) {}
  // Port 0 lets the system choose a free one, so tests running side by side do not collide.
  void start() override { port_ = loop_.listen_udp("127.0.0.1", 0, listener_); }
  void stop() override {
    // Written before the port is told to stop, so that "closed" can only follow it in the journal.
    journal_.push_back("stop");
    port_->stop_listening();
  }

 private:
  struct Listener : DatagramListener {
    explicit Listener(std::vector<std::string>& journal) : journal(journal) {}
    void port_opened(const std::shared_ptr<UdpPort>&) override { journal.push_back("opened"); }
    void datagram_received(std::span<const std::uint8_t>, const std::string&,
                           std::uint16_t) override {}
    void port_closed() override { journal.push_back("closed"); }
    std::vector<std::string>& journal;
  };

  EventLoop& loop_;
  std::vector<std::string>& journal_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<UdpPort> port_;
};

TEST(EventLoop, PortClosedReportOfAStoppedServiceArrivesBeforeRunReturns) {
  std::vector<std::string> journal;
  EventLoop loop;
  loop.services().add(std::make_shared<PortService>(loop, journal));
  loop.services().start_all();
  loop.post([&] { loop.stop(); });
  LoopThread runner(loop);
  ASSERT_TRUE(runner.finished_within(10s));
  // "closed" must be there already: the test reads the journal as soon as run() has returned and
  // gives the loop no further turn.
  EXPECT_EQ(journal, (std::vector<std::string>{"opened", "stop", "closed"}));
}

TEST(EventLoop, StopBeforeRunMakesRunReturn) {
  EventLoop loop;
  // A stop made while the loop is not running must be remembered, or the run() below would wait
  // for one that has already been.
  loop.stop();
  LoopThread runner(loop);
  EXPECT_TRUE(runner.finished_within(10s));
}

}  // namespace
}  // namespace zolmar::platform
