// Crashes on purpose, in the way its only argument names, by writing through
// a null pointer: "main-thread", "second-thread" (a std::thread),
// "pool-thread" (a thread of an asio thread pool, which MinGW's asio starts
// with _beginthreadex, not through winpthreads), or "thread-exit" (in the
// destructor of a thread-specific value, which winpthreads runs on a
// std::thread's own stack as it ends). "none" does not crash; any way that
// does not crash ends with 0 and says so. The crash test runs it under Wine: a
// crash must end the program with a non-zero status.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

volatile int* volatile nowhere = nullptr;

void crash() { *nowhere = 1; }

void crash_if_set(void* value) {
    if (value != nullptr) crash();
}

void crash_as_thread_ends() {
    pthread_key_t key{};
    if (pthread_key_create(&key, crash_if_set) != 0) {
        std::fprintf(stderr, "crash-on-purpose: cannot make a thread-specific value\n");
        return;
    }
    static int value = 0;
    std::thread([key] { pthread_setspecific(key, &value); }).join();
}

}  // namespace

int main(int argc, char** argv) {
    const char* way = argc == 2 ? argv[1] : "";
    if (std::strcmp(way, "main-thread") == 0) {
        crash();
    } else if (std::strcmp(way, "second-thread") == 0) {
        std::thread(crash).join();
    } else if (std::strcmp(way, "pool-thread") == 0) {
        asio::thread_pool pool(1);
        asio::post(pool, crash);
        pool.join();
    } else if (std::strcmp(way, "thread-exit") == 0) {
        crash_as_thread_ends();
    } else if (std::strcmp(way, "none") != 0) {
        std::fprintf(stderr, "usage: qv-crash-on-purpose main-thread|second-thread|pool-thread|thread-exit|none\n");
        return 2;
    }
    std::printf("crash-on-purpose: %s: no crash\n", way);
    return 0;
}
