// A stand-in for the tracking service: creates the channel's sixteen buffers, raises the
// service presence and answers requests, scriptable through lines on standard input:
//   quit                      stop (as SIGTERM does)
//   mode normal|silent|badtype|oversize|status5|die-holding-mutexes
//   mode late MS              reply MS milliseconds late
//   hold P / unhold P         lock / unlock the machine-wide mutex of priority P (VeryLow..High)
//   die                       end at once, without any clean-up
//   served                    print "served N", the requests read so far
//   replied                   print "replied N", the replies written and signalled so far
//   pingpong NAME             answer a futex ping-pong on the first word of shared memory NAME
// Every command is answered with a line ("ok", a count or "error ..."); "ready" is printed
// once the service is up.

#include "ping_pong.h"
#include "standin_service.h"

#include "platform/futex.h"
#include "platform/named_shared_memory.h"
#include "session/ipc_wire.h"
#include "session/system_wide_objects.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

int priorityByName(const std::string& name) {
    for (const kv::XRIPCChannel& channel : kv::kXRIPCChannels)
        if (name == channel.suffix) return static_cast<int>(channel.priority);
    return -1;
}

struct PingPong {
    kv::platform::NamedSharedMemory memory;
    void* view = nullptr;
    std::thread thread;

    ~PingPong() {
        if (view) {
            static_cast<std::atomic<uint32_t>*>(view)->store(standin::kPingPongQuit);
            kv::platform::futexWake(*static_cast<std::atomic<uint32_t>*>(view), 1);
        }
        if (thread.joinable()) thread.join();
        if (view) kv::platform::unmapView(view);
    }
};

// Runs one command; false when the stand-in should stop.
bool runCommand(const std::string& line, standin::Service& service, PingPong& pingPong) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == "quit") return false;
    if (command == "die") _exit(3);
    if (command == "mode") {
        if (argument == "normal")
            service.setMode(standin::ReplyMode::Normal);
        else if (argument == "silent")
            service.setMode(standin::ReplyMode::Silent);
        else if (argument == "badtype")
            service.setMode(standin::ReplyMode::BadType);
        else if (argument == "oversize")
            service.setMode(standin::ReplyMode::Oversize);
        else if (argument == "status5")
            service.setMode(standin::ReplyMode::Status5);
        else if (argument == "die-holding-mutexes")
            service.setMode(standin::ReplyMode::DieHoldingMutexes);
        else if (argument == "late") {
            int delay = 0;
            if (!(words >> delay) || delay < 0) return say("error late needs a delay"), true;
            service.setMode(standin::ReplyMode::Late, delay);
        } else {
            return say("error unknown mode"), true;
        }
        return say("ok"), true;
    }
    if (command == "hold" || command == "unhold") {
        QV::SystemWideMutex* mutex =
            kv::systemWideMutexForPriority(static_cast<uint32_t>(priorityByName(argument)));
        if (!mutex) return say("error unknown priority"), true;
        if (command == "hold")
            mutex->lock();
        else
            mutex->unlock();
        return say("ok"), true;
    }
    if (command == "served") return say("served " + std::to_string(service.requestsServed())), true;
    if (command == "replied") return say("replied " + std::to_string(service.repliesWritten())), true;
    if (command == "pingpong") {
        if (pingPong.view || !pingPong.memory.open(argument, true) ||
            !(pingPong.view = pingPong.memory.mapView(sizeof(uint32_t), true)))
            return say("error no ping-pong word"), true;
        auto* word = static_cast<std::atomic<uint32_t>*>(pingPong.view);
        pingPong.thread = std::thread([word] { standin::answerPingPong(*word); });
        return say("ok"), true;
    }
    say("error unknown command");
    return true;
}

}  // namespace

int main() {
    // SIGTERM and SIGINT arrive through a descriptor, read beside the commands; every thread
    // started below inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);

    standin::Service service;
    if (!service.createBuffers()) {
        say("error cannot create the buffers");
        return 2;
    }
    service.startThreads();
    if (!kv::serviceActivity().start()) {
        say("error cannot raise the presence");
        return 2;
    }
    say("ready");

    PingPong pingPong;
    std::string pending;
    bool running = true;
    while (running) {
        struct pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) continue;
        if (watched[1].revents & POLLIN) break;
        if (watched[0].revents & (POLLIN | POLLHUP)) {
            char chunk[512];
            const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0) break;  // standard input closed: the parent is gone
            pending.append(chunk, static_cast<size_t>(got));
            size_t end;
            while (running && (end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                running = runCommand(line, service, pingPong);
            }
        }
    }

    // Presence first, so that clients stop calling before the channels go.
    kv::serviceActivity().stop();
    service.stopThreads();
    service.destroyBuffers();
    return 0;
}
