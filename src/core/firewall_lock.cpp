// The one lock of the live firewall and its stores (fenx/firewall_lock.hpp): a queue of
// tickets in the lock file, and the turn as a flock of the file's directory.
#include "fenx/firewall_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fenx/settings.hpp"

namespace fenx::firewall_lock {

namespace {

// The lock file's bytes far beyond its text: the turn holder's byte, then one byte a ticket.
constexpr off_t kBusy = off_t(1) << 40;
constexpr off_t kSlots = kBusy + 1;

// How long a waiter sleeps between two looks, growing from the first to the last: a turn
// handed on within the process wakes its successor at once, one handed on across processes
// is seen within the last.
constexpr double kFirstSlice = 0.0005;
constexpr double kLastSlice = 0.005;

// The most of the lock file's text that is read: its two short lines.
constexpr size_t kTextMax = 4096;

// Tickets are drawn below this, so that a ticket's byte stays far within the file's range.
constexpr long long kMostTickets = 1LL << 60;

constexpr const char* kHolderLine = "holder: ";
constexpr const char* kTicketLine = "next ticket: ";

py::object state() { return lookup("fenx.utils.morvane", "_firewall_lock"); }

// The OSError of the system call that just failed, naming `path`.
[[noreturn]] void os_error(const std::string& path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// A path as the system calls take it.
std::string native(py::handle path) {
    py::bytes encoded = lookup("os", "fsencode")(path);
    return std::string(encoded);
}

// The directory whose flock is the turn: that of the lock file.
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// One taker's hold: its descriptors of the directory and the lock file, its ticket, and
// whether it has the turn. The descriptors are also listed on the shared state, so that a
// forked child can close its copies.
struct Hold {
    std::string path;
    int dir = -1;
    int file = -1;  // -1: no regular lock file, no queue and no record
    long long ticket = -1;
    py::object key = py::none();  // (device, inode, ticket): this process's waiter of the ticket
    bool turn = false;
};

// `fd`, listed among the process's lock descriptors once it is open.
int opened(py::handle lock, int fd) {
    if (fd >= 0) lock.attr("fds").attr("add")(fd);
    return fd;
}

// Closes `fd` and takes it off the list (-1 is nothing to close).
void close_fd(py::handle lock, int& fd) {
    if (fd < 0) return;
    ::close(fd);
    lock.attr("fds").attr("discard")(fd);
    fd = -1;
}

// The lock file, opened without following a link and without blocking on a fifo; -1 when the
// path holds anything but a regular file or cannot be opened, which leaves the turns unordered.
int open_lock_file(py::handle lock, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return opened(lock, fd);
}

// An open-file-description lock of one byte: taken (or, with F_UNLCK, let go) without
// waiting; false when another description holds it.
bool byte_lock(int fd, short type, off_t at, const std::string& path) {
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = at;
    request.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &request) == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    os_error(path);
}

// Whether no other description holds the byte.
bool byte_free(int fd, off_t at, const std::string& path) {
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = at;
    request.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &request) != 0) os_error(path);
    return request.l_type == F_UNLCK;
}

// An exclusive flock taken without waiting; false while another description holds it.
bool try_flock(int fd, const std::string& path) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK || errno == EINTR) return false;
    os_error(path);
}

// The lock file's text, as much as its two lines can take.
std::string read_text(int fd) {
    std::string text(kTextMax, '\0');
    const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

// The value of the line that starts with `key`, "" when there is none.
std::string line_value(const std::string& text, const char* key) {
    const std::string wanted(key);
    size_t at = 0;
    if (text.compare(0, wanted.size(), wanted) != 0) {
        at = text.find("\n" + wanted);
        if (at == std::string::npos) return "";
        ++at;
    }
    const size_t start = at + wanted.size();
    const size_t end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Rewrites the lock file's text: the holder's line and the next ticket. Best effort: the text
// is a record for people and the order of the queue, never the turn itself, and a file that
// cannot be written (a full /run) must not stop a change.
void write_text(int fd, const std::string& holder, long long next) {
    const std::string text = kHolderLine + holder + "\n" + kTicketLine + std::to_string(next) + "\n";
    if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
        (void)!::ftruncate(fd, static_cast<off_t>(text.size()));
    }
}

// The holder as the record names it: "pid 123, EdgesController.add_edge_method, since ...".
std::string holder_text() {
    std::string operation = stopping::current_operation();
    if (operation.empty()) operation = "an operation of the system";
    char since[32] = "";
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) != nullptr) std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &local);
    return "pid " + std::to_string(::getpid()) + ", " + operation + ", since " + since;
}

// Why a wait gave up, and how it was given up.
enum class GiveUp { kNone, kStopping, kTimeout };

// Whether a wait gives up when its thread is stopping: every wait for a place or a turn does,
// the few system calls of letting go do not.
enum class Stop { kHeeded, kIgnored };

// Polls `ready` until it holds, sleeping between two looks (on `event`, this process's waiter
// event of the ticket, where there is one) for a slice growing from kFirstSlice to kLastSlice;
// gives up at `deadline`, and once the thread is stopping where that is heeded.
template <typename Ready>
GiveUp poll(py::handle event, double deadline, Stop stop, Ready&& ready) {
    double slice = kFirstSlice;
    while (!ready()) {
        if (stop == Stop::kHeeded && stopping::requested()) return GiveUp::kStopping;
        const double left = deadline - monotonic();
        if (left <= 0) return GiveUp::kTimeout;
        const double nap = std::min(slice, left);
        if (event.is_none()) {
            lookup("time", "sleep")(nap);
        } else if (truthy(event.attr("wait")(nap))) {
            // A wake-up, not a state: the next look says whether the turn came.
            event.attr("clear")();
        }
        slice = std::min(slice * 2, kLastSlice);
    }
    return GiveUp::kNone;
}

// Runs `change` on the lock file's text holding the file's own flock, which guards the text
// (not the turn) for the few system calls of a read and a write; how the wait for that flock
// gave up, if it did.
template <typename Change>
GiveUp with_text(const Hold& hold, double deadline, Stop stop, Change&& change) {
    GiveUp why = poll(py::none(), deadline, stop, [&] { return try_flock(hold.file, hold.path); });
    if (why != GiveUp::kNone) return why;
    const std::string text = read_text(hold.file);
    change(text);
    ::flock(hold.file, LOCK_UN);
    return GiveUp::kNone;
}

// The next ticket the text names; 0 for a text that names none, or one so large that only a
// hand could have written it (the queue starts again from there).
long long ticket_of(const std::string& text) {
    const long long next = std::strtoll(line_value(text, kTicketLine).c_str(), nullptr, 10);
    return next >= 0 && next < kMostTickets ? next : 0;
}

// Lets go of whatever the hold has (the turn, its ticket's byte, its descriptors) and wakes
// this process's waiter of the next ticket. Unlocking before closing: a forked child's copy
// of a descriptor must hold nothing.
void leave(py::handle lock, Hold& hold) {
    if (hold.turn) {
        if (hold.file >= 0) {
            with_text(hold, monotonic() + kPassOver, Stop::kIgnored,
                      [&](const std::string& text) { write_text(hold.file, "none", ticket_of(text)); });
            byte_lock(hold.file, F_UNLCK, kBusy, hold.path);
        }
        ::flock(hold.dir, LOCK_UN);
        hold.turn = false;
    }
    close_fd(lock, hold.dir);
    if (hold.ticket >= 0) byte_lock(hold.file, F_UNLCK, kSlots + hold.ticket, hold.path);
    close_fd(lock, hold.file);
    if (!hold.key.is_none()) {
        py::dict wakers = lock.attr("wakers");
        wakers.attr("pop")(hold.key, py::none());
        py::tuple key = hold.key;
        py::object ticket = key[2];
        py::object next = wakers.attr("get")(py::make_tuple(key[0], key[1], ticket + py::int_(1)));
        if (!next.is_none()) next.attr("set")();
        hold.key = py::none();
    }
}

// A place in the queue: the next ticket of the lock file and the byte of it. A ticket whose
// byte is held already (a file rewritten behind the queue's back) is drawn again.
GiveUp take_ticket(py::handle lock, Hold& hold, double deadline) {
    while (true) {
        long long drawn = -1;
        const GiveUp why = with_text(hold, deadline, Stop::kHeeded, [&](const std::string& text) {
            drawn = ticket_of(text);
            const std::string holder = line_value(text, kHolderLine);
            write_text(hold.file, holder.empty() ? "none" : holder, drawn + 1);
        });
        if (why != GiveUp::kNone) return why;
        if (byte_lock(hold.file, F_WRLCK, kSlots + drawn, hold.path)) {
            hold.ticket = drawn;
            struct stat st {};
            if (::fstat(hold.file, &st) != 0) os_error(hold.path);
            hold.key = py::make_tuple(py::int_(st.st_dev), py::int_(st.st_ino), py::int_(drawn));
            lock.attr("wakers")[hold.key] = lookup("threading", "Event")();
            return GiveUp::kNone;
        }
    }
}

// The error of a wait that gave up, once `hold` has let go of its place.
[[noreturn]] void give_up(GiveUp why, const std::string& path, const std::string& holder, double waited) {
    if (why == GiveUp::kStopping) {
        raise(PyExc_RuntimeError, py::str("Gave up waiting for the lock {}: the thread is stopping").format(path));
    }
    py::object text =
        py::str("Gave up after {} s waiting for the firewall lock, held by {}").format(waited, holder);
    raise(py::handle(PyExc_TimeoutError)(lookup("errno", "ETIMEDOUT"), text, py::str(path)));
}

// The holder as a waiter that gives up names it.
std::string holder_named(const Hold& hold) {
    if (hold.file < 0) return "a holder that no lock file names";
    const std::string holder = line_value(read_text(hold.file), kHolderLine);
    if (holder.empty() || holder == "none") return "no recorded holder";
    return holder;
}

// The outermost hold of a thread: a place in the queue, then the turn once the place before
// it is free. On any failure the hold has let go of everything.
void acquire(py::handle lock, Hold& hold) {
    const double waited = settings::seconds("LOCK_WAIT_S", true);
    const double deadline = monotonic() + waited;
    hold.path = native(lock.attr("path"));
    const std::string directory = directory_of(hold.path);
    hold.dir = opened(lock, ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (hold.dir < 0) os_error(directory);
    GiveUp why = GiveUp::kNone;
    bool held = false;
    finally_call(
        [&] {
            hold.file = open_lock_file(lock, hold.path);
            if (hold.file >= 0) why = take_ticket(lock, hold, deadline);
            if (why != GiveUp::kNone) return;
            py::object event = hold.key.is_none() ? py::none() : py::object(lock.attr("wakers")[hold.key]);
            double free_since = -1;
            why = poll(event, deadline, Stop::kHeeded, [&] {
                bool next = hold.ticket <= 0 || byte_free(hold.file, kSlots + hold.ticket - 1, hold.path);
                if (!next && byte_free(hold.file, kBusy, hold.path)) {
                    const double now = monotonic();
                    if (free_since < 0) free_since = now;
                    next = now - free_since >= kPassOver;
                } else if (!next) {
                    free_since = -1;
                }
                return next && try_flock(hold.dir, directory);
            });
            if (why != GiveUp::kNone) return;
            hold.turn = true;
            if (hold.file >= 0) {
                byte_lock(hold.file, F_WRLCK, kBusy, hold.path);
                const std::string holder = holder_text();
                with_text(hold, monotonic() + kPassOver, Stop::kIgnored,
                          [&](const std::string& text) { write_text(hold.file, holder, ticket_of(text)); });
            }
            held = true;
        },
        [&] {
            if (held) return;
            const std::string holder = why == GiveUp::kTimeout ? holder_named(hold) : "";
            leave(lock, hold);
            if (why != GiveUp::kNone) give_up(why, hold.path, holder, waited);
        });
}

// A forked child holds none of its parent's turns and waits in none of its queues.
py::object after_fork_in_child() {
    py::object lock = py::getattr(import("fenx.utils.morvane"), "_firewall_lock", py::none());
    if (lock.is_none()) return py::none();
    for (py::handle fd : py::list(lock.attr("fds"))) ::close(py::reinterpret_borrow<py::int_>(fd));
    lock.attr("fds") = builtin("set")();
    lock.attr("held") = lookup("threading", "local")();
    lock.attr("wakers") = py::dict();
    return py::none();
}

}  // namespace

py::object make_state() {
    return lookup("types", "SimpleNamespace")("path"_a = kPath, "held"_a = lookup("threading", "local")(),
                                              "fds"_a = builtin("set")(), "wakers"_a = py::dict());
}

void install() {
    lookup("os", "register_at_fork")(
        "after_in_child"_a = py::cpp_function(&after_fork_in_child, py::name("_fenx_lock_after_fork")));
}

namespace detail {

void run_locked(const std::function<void()>& body) {
    py::object lock = state();
    py::object held = lock.attr("held");
    const long depth = py::int_(py::getattr(held, "depth", py::int_(0)));
    if (depth > 0) {
        held.attr("depth") = depth + 1;
        finally_call(body, [&] { held.attr("depth") = depth; });
        return;
    }
    Hold hold;
    acquire(lock, hold);
    held.attr("depth") = 1;
    finally_call(body, [&] {
        held.attr("depth") = 0;
        leave(lock, hold);
    });
}

}  // namespace detail

}  // namespace fenx::firewall_lock
