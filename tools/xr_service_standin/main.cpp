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
//   demo on|off               serve the demo scene (a walk on a circle: poses and stereo pairs,
//                             also at the times requests name; frames, maps, metrics)
//   fault ID|all KIND [V]     script a fault for every request of a function id
//   fault-nth N KIND [V]      script a fault for the N-th request from now (1: the next)
//   fault-clear               drop every scripted fault
//      KIND: type T | size S | longtext | status5 | silent | late MS | twice | die-holding
//   stereo-type T             the reply type of the stereo pair (default 6)
//   freeze-stereo on|off      keep serving the stereo pair rendered last
//   client-present            print "client-present yes|no": whether a client process is connected
//   journal                   print "journal N" and the requests read, "channel:id:hex" each
//   journal-clear             forget the requests read so far
//   presence drop|raise       drop or raise the service presence without exiting
//   buffers                   create the buffers not created yet and start answering
// Options: --demo (demo on from the start), --presence-first (raise the presence but create
// the buffers only on "buffers"), --skip-buffer NAME (leave that buffer uncreated until
// "buffers"; may be repeated).
// Every command is answered with a line ("ok", a count or "error ..."); "ready" is printed
// once the service is up.

#include "ping_pong.h"
#include "standin_service.h"

#include "QV/XRSession.h"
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
#include <vector>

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

bool parseFault(std::istringstream& words, standin::Fault& fault) {
    std::string kind;
    words >> kind;
    const auto withValue = [&](standin::Fault::Kind k) {
        fault.kind = k;
        return static_cast<bool>(words >> fault.value);
    };
    if (kind == "type") return withValue(standin::Fault::FixedType);
    if (kind == "size") return withValue(standin::Fault::FixedSize);
    if (kind == "late") return withValue(standin::Fault::Late);
    const struct {
        const char* name;
        standin::Fault::Kind kind;
    } plain[] = {{"longtext", standin::Fault::LongStatusText},
                 {"status5", standin::Fault::Status5},
                 {"silent", standin::Fault::NoReply},
                 {"twice", standin::Fault::TwoReplies},
                 {"die-holding", standin::Fault::DieHoldingMutex}};
    for (const auto& p : plain)
        if (kind == p.name) {
            fault.kind = p.kind;
            return true;
        }
    return false;
}

std::string hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

struct Startup {
    bool demo = false;
    bool presenceFirst = false;
    std::vector<std::string> skipped;
};

// Runs one command; false when the stand-in should stop.
bool runCommand(const std::string& line, standin::Service& service, PingPong& pingPong) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == "quit") return false;
    if (command == "die") _exit(3);
    if (command == "demo") {
        service.setDemo(argument == "on");
        return say("ok"), true;
    }
    if (command == "fault" || command == "fault-nth") {
        standin::Fault fault{standin::Fault::NoReply, 0};
        if (!parseFault(words, fault)) return say("error unknown fault"), true;
        if (command == "fault-nth") {
            const long n = std::atol(argument.c_str());
            if (n < 1) return say("error fault-nth needs N >= 1"), true;
            service.scriptForNthRequest(n, fault);
        } else if (argument == "all") {
            for (uint32_t id = 0; id <= kv::kXRIPCLastFunctionId; ++id) service.scriptForId(id, fault);
        } else {
            service.scriptForId(static_cast<uint32_t>(std::atol(argument.c_str())), fault);
        }
        return say("ok"), true;
    }
    if (command == "fault-clear") {
        service.clearScript();
        return say("ok"), true;
    }
    if (command == "client-present") {
        const bool present = QV::XRSession::isThereASessionRunningInAnotherProcess();
        return say(std::string("client-present ") + (present ? "yes" : "no")), true;
    }
    if (command == "freeze-stereo") {
        service.freezeStereoPair(argument == "on");
        return say("ok"), true;
    }
    if (command == "stereo-type") {
        service.setStereoPairType(static_cast<uint32_t>(std::atol(argument.c_str())));
        return say("ok"), true;
    }
    if (command == "journal") {
        const std::vector<standin::JournalEntry> journal = service.journal();
        std::string text = "journal " + std::to_string(journal.size());
        for (const standin::JournalEntry& entry : journal)
            text += " " + std::to_string(entry.channel) + ":" + std::to_string(entry.id) + ":" +
                    hex(entry.arguments);
        return say(text), true;
    }
    if (command == "journal-clear") {
        service.clearJournal();
        return say("ok"), true;
    }
    if (command == "presence") {
        if (argument == "drop")
            kv::serviceActivity().stop();
        else if (argument != "raise" || !kv::serviceActivity().start())
            return say("error presence drop|raise"), true;
        return say("ok"), true;
    }
    if (command == "buffers") {
        if (!service.createBuffers()) return say("error cannot create the buffers"), true;
        service.startThreads();
        return say("ok"), true;
    }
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

int main(int argc, char** argv) {
    Startup startup;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--demo")
            startup.demo = true;
        else if (option == "--presence-first")
            startup.presenceFirst = true;
        else if (option == "--skip-buffer" && i + 1 < argc)
            startup.skipped.push_back(argv[++i]);
    }

    // SIGTERM and SIGINT arrive through a descriptor, read beside the commands; every thread
    // started below inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);

    standin::Service service;
    service.setDemo(startup.demo);
    if (!startup.presenceFirst) {
        if (!service.createBuffers(startup.skipped)) {
            say("error cannot create the buffers");
            return 2;
        }
        service.startThreads();
    }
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
