// Work-loop posting throughput against Boost.Asio's io_context, from 1, 2 and 4 producer
// threads, and the cost of one log
// line written to a file against a bare snprintf + fputs + fflush of the same line, and a
// cloud record queued against a file line.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "hubmodule/shared/common/CloudLog.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"

namespace {

constexpr int kBatch = 10000;

// Posts a batch of kBatch Operations per iteration to one worker thread and waits until
// all ran. The batch is split among state.range(0) producer threads that stay up for the
// whole run and start together at each iteration, so the figure is the queue under
// contention, not thread start-up.
template <typename PostFn>
void PostFromProducers(benchmark::State& state, PostFn post) {
  const int producers = int(state.range(0));
  std::atomic<int> done{0};
  std::atomic<uint64_t> round{0};
  std::atomic<bool> quit{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      const int share = kBatch / producers + (p < kBatch % producers ? 1 : 0);
      for (uint64_t seen = 0;;) {
        uint64_t now;
        while ((now = round.load()) == seen && !quit.load()) std::this_thread::yield();
        if (quit.load()) return;
        seen = now;
        for (int i = 0; i < share; ++i) post([&done] { done.fetch_add(1, std::memory_order_relaxed); });
      }
    });
  for (auto _ : state) {
    done = 0;
    round.fetch_add(1);
    while (done.load() != kBatch) std::this_thread::yield();
  }
  quit = true;
  for (auto& t : threads) t.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_WorkLoopPost(benchmark::State& state) {
  auto loop = tarvik::Core::WorkLoop::Create("bench");
  loop->Start(1);
  PostFromProducers(state, [&loop](tarvik::Core::WorkLoop::Operation op) { loop->Post(std::move(op)); });
  loop->Terminate(false);
}
BENCHMARK(BM_WorkLoopPost)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

void BM_AsioPost(benchmark::State& state) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread worker([&io] { io.run(); });
  PostFromProducers(state, [&io](auto op) { boost::asio::post(io, std::move(op)); });
  guard.reset();
  io.stop();
  worker.join();
}
BENCHMARK(BM_AsioPost)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

std::filesystem::path BenchFile(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string("vn-bench-") + name);
}

void BM_LogLineToFile(benchmark::State& state) {
  namespace L = tarvik::Core::Logging;
  auto path = BenchFile("log.log");
  std::filesystem::remove(path);
  L::FileWriter writer(path.string());
  L::SetLevel(L::kInfo, 0);
  L::AddWriter(&writer, 0);
  int i = 0;
  for (auto _ : state) TLOG.Info("connection %d established to %s in %lld ms", ++i, "203.0.113.7:5000", 42LL);
  L::RemoveWriter(&writer, 0);
  std::filesystem::remove(path);
}
BENCHMARK(BM_LogLineToFile);

void BM_RawLineToFile(benchmark::State& state) {
  auto path = BenchFile("raw.log");
  FILE* f = std::fopen(path.c_str(), "a+");
  int i = 0;
  char buf[16384];
  for (auto _ : state) {
    // The same head and message a log line carries, formatted and written the plain way.
    std::snprintf(buf, sizeof buf, "%s %s %38s -- %-50s connection %d established to %s in %lld ms\n",
                  "20261213.101010.123", "INF", "main", "BM_LogLineToFile", ++i, "203.0.113.7:5000", 42LL);
    std::fputs(buf, f);
    std::fflush(f);
  }
  std::fclose(f);
  std::filesystem::remove(path);
}
BENCHMARK(BM_RawLineToFile);

// One record built and queued by the cloud writer on the caller's thread, against one line
// written by the file writer; the same message, the same number of iterations (the cloud
// writer's loop refuses the plain-http address at once, so its queue drains).
constexpr int kCloudIterations = 20000;

void BM_CloudWriterVLog(benchmark::State& state) {
  namespace L = tarvik::Core::Logging;
  L::CloudWriter::Limits limits;
  limits.maxQueued = kCloudIterations + 1;
  L::CloudWriter writer("http://127.0.0.1:9/", "user", "password", "bench", limits);
  L::SetLevel(L::kInfo, 0);
  L::AddWriter(&writer, 0);
  int i = 0;
  for (auto _ : state) TLOG.Info("connection %d established to %s in %lld ms", ++i, "203.0.113.7:5000", 42LL);
  L::RemoveWriter(&writer, 0);
}
BENCHMARK(BM_CloudWriterVLog)->Iterations(kCloudIterations);

void BM_FileWriterVLog(benchmark::State& state) {
  namespace L = tarvik::Core::Logging;
  auto path = BenchFile("vlog.log");
  std::filesystem::remove(path);
  L::FileWriter writer(path.string());
  L::SetLevel(L::kInfo, 0);
  L::AddWriter(&writer, 0);
  int i = 0;
  for (auto _ : state) TLOG.Info("connection %d established to %s in %lld ms", ++i, "203.0.113.7:5000", 42LL);
  L::RemoveWriter(&writer, 0);
  std::filesystem::remove(path);
}
BENCHMARK(BM_FileWriterVLog)->Iterations(kCloudIterations);

}  // namespace

int main(int argc, char** argv) {
  return vn::bench::RunWithRatios(argc, argv,
                                  {{"BM_WorkLoopPost/1/real_time", "BM_AsioPost/1/real_time"},
                                   {"BM_WorkLoopPost/2/real_time", "BM_AsioPost/2/real_time"},
                                   {"BM_WorkLoopPost/4/real_time", "BM_AsioPost/4/real_time"},
                                   {"BM_LogLineToFile", "BM_RawLineToFile"},
                                   {"BM_CloudWriterVLog/iterations:20000", "BM_FileWriterVLog/iterations:20000"}});
}
