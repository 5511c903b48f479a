// Traces from several threads at once, each thread through its own trace
// objects, into the output the environment names.
//
//   thread_driver one-insertion THREADS LINES   one << per line
//   thread_driver multi-insertion THREADS LINES  several << per line
//   thread_driver put-write THREADS LINES        put(), write() and << mixed
//   thread_driver long THREADS LINES             lines of 100 KiB
//   thread_driver statement THREADS LINES       KELMAT_TRACE with several <<
//   thread_driver located THREADS LINES         several << of a std::string
//                                               among them, the header naming
//                                               __FILE__ and __LINE__
//   thread_driver order THREADS LINES           LINES lines to standard
//                                               output with a write of its own
//                                               in each, THREADS threads run
//                                               and joined, LINES lines again
//   thread_driver fixed THREADS LINES FILE      fixed-header streams over one
//                                               std::ofstream of the caller's
//   thread_driver control THREADS LINES DIR     THREADS trace while one more
//                                               thread runs every control call,
//                                               400 turns
//   thread_driver signalled THREADS LINES FILE  THREADS trace into FILE while
//                                               one more thread sets the level
//                                               again and again, and this one
//                                               sends the first LINES SIGTERMs,
//                                               each once the last was handled;
//                                               the application's handler,
//                                               which the library calls in
//                                               place, traces a line each time.
//                                               Prints how many were handled,
//                                               or that the handler waited for
//                                               10 seconds, and exits with 1
//
// Line i of thread t reads "thread t line i" followed by filler, so the tests
// can check that every line is whole and each thread's lines are in order.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "KelMatTrace.h"
#include "KelMatTraceConst.h"
#include "KelMatTraceFixedHeader.h"
#include "KelMatTracePrivate.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "LongEnvironment.h"
#endif

namespace {

// Long enough that a line spans several writes of the output's buffer.
const char kFiller[] = " abcdefghijklmnopqrstuvwxyz0123456789";

KelMatTraceConst::Name NameOf(int thread) {
  return static_cast<KelMatTraceConst::Name>(thread % KelMatTraceConst::UNKNOWN);
}

void RunThreads(int threads, const std::function<void(int)>& body) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back(body, t);
  for (std::thread& thread : running) thread.join();
}

void OneInsertion(int thread, int lines) {
  KelMatTrace trace(NameOf(thread), KelMatTraceConst::INFO);
  char text[128];
  for (int i = 0; i < lines; ++i) {
    std::snprintf(text, sizeof text, "thread %d line %d%s\n", thread, i, kFiller);
    trace.Log("Thread.cpp", thread + 1) << text;
  }
}

void MultiInsertion(int thread, int lines) {
  KelMatTrace trace(NameOf(thread), KelMatTraceConst::INFO);
  for (int i = 0; i < lines; ++i) {
    trace.Log("Thread.cpp", thread + 1)
        << "thread " << thread << " line " << i << kFiller << std::endl;
  }
}

void PutWrite(int thread, int lines) {
  KelMatTrace trace(NameOf(thread), KelMatTraceConst::INFO);
  for (int i = 0; i < lines; ++i) {
    trace.Log("Thread.cpp", thread + 1).put('t');
    trace.write("hread ", 6);
    trace << thread;
    trace.write(" line ", 6) << i;
    trace.write(kFiller, sizeof kFiller - 1).put('\n');
  }
}

void Long(int thread, int lines) {
  KelMatTrace trace(NameOf(thread), KelMatTraceConst::INFO);
  const std::string piece(1000, "#$%&"[thread % 4]);
  for (int i = 0; i < lines; ++i) {
    trace.Log("Thread.cpp", thread + 1) << "thread " << thread << " line " << i << ' ';
    for (int k = 0; k < 100; ++k) trace << piece;
    trace << std::endl;
  }
}

void Statement(int thread, int lines) {
  KelMatTrace trace(NameOf(thread), KelMatTraceConst::INFO);
  for (int i = 0; i < lines; ++i) {
    KELMAT_TRACE(trace) << "thread " << thread << " line " << i << kFiller << std::endl;
  }
}

void Located(int thread, int lines) {
  KelMatTrace trace(NameOf(thread), KelMatTraceConst::INFO);
  const std::string filler = kFiller + 1;
  for (int i = 0; i < lines; ++i) {
    trace.Log(__FILE__, __LINE__) << "thread " << thread << " line " << i << " x " << filler
                                  << std::endl;
  }
}

// A process with one thread writes each character the moment it is written,
// so standard output's own text lands in the line; once a second thread has
// run, the line goes out when it ends, after that text.
void Order(int threads, int lines) {
  KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
  const auto write = [&trace, lines](const char* when) {
    for (int i = 0; i < lines; ++i) {
      trace.Log("Order.cpp", i + 1) << when << " (";
      std::cout << "cout " << when;
      trace << ")" << std::endl;
    }
  };
  write("before");
  RunThreads(threads, [](int) {});
  write("after");
}

// A fixed number of turns, whatever the tracing threads do meanwhile: the
// run's work is bounded however the threads are scheduled.
constexpr int kControlTurns = 400;

void Control(const std::string& dir) {
  const std::string a = dir + "/a.txt";
  const std::string b = dir + "/b.txt";
  const std::list<KelMatTraceConst::Name> names = {KelMatTraceConst::MAT_VISU,
                                                   KelMatTraceConst::MAT_CACHE};
  for (int turn = 0; turn < kControlTurns; ++turn) {
    switch (turn % 8) {
      case 0:
        KelMatTracePrivate::SetTraceOutputFile(a.c_str());
        break;
      case 1:
        KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::VERBOSE);
        break;
      case 2:
        KelMatTracePrivate::SetActiveTraceNames(1, names);
        break;
      case 3:
        KelMatTracePrivate::SetTraceOutputFile(b.c_str());
        break;
      case 4:
        KelMatTracePrivate::SetActiveTraceNames(0);
        break;
      case 5:
        KelMatTracePrivate::SetActiveTraceNames(1);
        break;
      case 6:
        KelMatTracePrivate::SetTraceOutputFile("");
        break;
      case 7:
        KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::INFO);
        break;
    }
  }
  // Ends on standard output with every name on: the files keep what reached
  // them, and the last lines have somewhere to go.
  KelMatTracePrivate::SetActiveTraceNames(1);
  KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::VERBOSE);
  KelMatTracePrivate::SetTraceOutputFile("");
}

#if !defined(_WIN32)
// What the application's SIGTERM handler counts, and traces with.
std::atomic<int> handled{0};
KelMatTrace* handlerTrace = nullptr;

void OnTerm(int) {
  KELMAT_TRACE(*handlerTrace) << "handler line " << handled.load() << kFiller << std::endl;
  ++handled;
}

int Signalled(int threads, int signals, const char* file) {
  struct sigaction app {};
  app.sa_handler = &OnTerm;
  sigemptyset(&app.sa_mask);
  sigaction(SIGTERM, &app, nullptr);
  // Opened again, the file gets the library's handler, which calls this one.
  if (KelMatTracePrivate::SetTraceOutputFile(file) != 0) return 3;
  KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
  handlerTrace = &trace;
  // Headers that take long to look TZ up: most signals land in one.
  kelmat_test::LengthenEnvironment(20000);
  std::atomic<bool> running{true};
  std::thread control([&running] {
    for (int call = 0; running.load(); ++call) {
      KelMatTracePrivate::SetActiveTraceLevel(call % 2 == 0 ? KelMatTraceConst::VERBOSE
                                                            : KelMatTraceConst::INFO);
    }
  });
  std::vector<std::thread> tracers;
  for (int t = 0; t < threads; ++t) {
    tracers.emplace_back([t, &running] {
      KelMatTrace own(NameOf(t), KelMatTraceConst::INFO);
      for (int i = 0; running.load(); ++i) {
        KELMAT_TRACE(own) << "thread " << t << " line " << i << kFiller << std::endl;
      }
    });
  }
  const pthread_t target = tracers.front().native_handle();
  for (int sent = 0; sent < signals; ++sent) {
    pthread_kill(target, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handled.load() <= sent) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::printf("the handler waited after %d signals\n", sent);
        std::fflush(stdout);
        _exit(1);
      }
      std::this_thread::yield();
    }
  }
  running = false;
  control.join();
  for (std::thread& tracer : tracers) tracer.join();
  std::printf("handled=%d\n", handled.load());
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: thread_driver SCENARIO THREADS LINES [PATH]\n");
    return 2;
  }
  const std::string what = argv[1];
  const int threads = std::atoi(argv[2]);
  const int lines = std::atoi(argv[3]);
  const char* path = argc > 4 ? argv[4] : nullptr;

  if (what == "one-insertion") {
    RunThreads(threads, [lines](int t) { OneInsertion(t, lines); });
  } else if (what == "multi-insertion") {
    RunThreads(threads, [lines](int t) { MultiInsertion(t, lines); });
  } else if (what == "put-write") {
    RunThreads(threads, [lines](int t) { PutWrite(t, lines); });
  } else if (what == "long") {
    RunThreads(threads, [lines](int t) { Long(t, lines); });
  } else if (what == "statement") {
    RunThreads(threads, [lines](int t) { Statement(t, lines); });
  } else if (what == "located") {
    RunThreads(threads, [lines](int t) { Located(t, lines); });
  } else if (what == "order") {
    Order(threads, lines);
  } else if (what == "fixed" && path != nullptr) {
    std::ofstream shared(path, std::ios::binary);
    RunThreads(threads, [lines, &shared](int t) {
      const std::string header = "[fixed " + std::to_string(t) + "] : ";
      KelMatTraceFixedHeader stream(&shared, header.c_str());
      char text[128];
      for (int i = 0; i < lines; ++i) {
        std::snprintf(text, sizeof text, "thread %d line %d%s\n", t, i, kFiller);
        stream << text;
      }
    });
  } else if (what == "control" && path != nullptr) {
    std::thread control(Control, std::string(path));
    RunThreads(threads, [lines](int t) { OneInsertion(t, lines); });
    control.join();
    // One more line of each thread, after the switching: these always arrive.
    RunThreads(threads, [lines](int t) {
      KelMatTrace trace(NameOf(t), KelMatTraceConst::INFO);
      char text[128];
      std::snprintf(text, sizeof text, "thread %d line %d%s\n", t, lines, kFiller);
      trace.Log("Thread.cpp", t + 1) << text;
    });
#if !defined(_WIN32)
  } else if (what == "signalled" && path != nullptr) {
    return Signalled(threads, lines, path);
#endif
  } else {
    std::fprintf(stderr, "unknown scenario '%s'\n", what.c_str());
    return 2;
  }
  return 0;
}
