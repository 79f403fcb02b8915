// A disk whose contents a test can take as a power cut would leave them.
//
// The disk is an image in memory, served as the one file of a small FUSE
// file system; a loop device over that file holds the ext4 file system the
// runs work on. So every write the kernel sends to the disk, and every
// flush (the only moment from which earlier writes are sure to be on it),
// arrives at the server in order. A cut gives two states a power cut at
// that moment may leave: everything written so far, and only what the last
// flush made sure of.
//
// The server is a process of its own, forked by the test, and the only
// holder of the FUSE device. The image lives in memory both share. The test
// can end at any moment, SIGKILL included, while a file system on the disk
// still has writes to send: the server notices its parent's end (a
// parent-death signal), detaches the mounts on the disk and its own mount
// lazily, and answers until the kernel has let go of the disk (the loop
// device detaches itself once its file system is gone). Should that not
// happen within SERVER_GRACE, it aborts its FUSE connection, which fails the
// waiting writes instead of leaving them hanging. Killed itself, it takes
// the connection with it: a FUSE connection whose last device descriptor
// closes is aborted as well. Either way no write waits for an answer that
// can no longer come.
//
// Needs root, /dev/fuse and loop devices; meant for a mount namespace of
// the test's own, which the server shares.
#ifndef SUPPROCESSOR_TESTS_RECORDING_DISK_H
#define SUPPROCESSOR_TESTS_RECORDING_DISK_H

#include <swupdate/unique_fd.h>

#include <linux/fuse.h>
#include <linux/loop.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace recording {

using image = std::vector<std::uint8_t>;

// Attaches file to a free loop device that goes again once nothing holds it
// (the mount, or `holder` until it is closed). Returns the device's path.
inline std::string attach_loop(const std::string& file, sw_update::unique_fd& holder)
{
    const sw_update::unique_fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control)
        throw std::runtime_error("/dev/loop-control: " + std::string(std::strerror(errno)));
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0)
            throw std::runtime_error("no free loop device: " + std::string(std::strerror(errno)));
        const std::string device = "/dev/loop" + std::to_string(number);
        sw_update::unique_fd opened(::open(device.c_str(), O_RDWR | O_CLOEXEC));
        const sw_update::unique_fd backing(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        if (!opened || !backing)
            throw std::runtime_error(device + " or " + file + ": " + std::strerror(errno));
        loop_config config{};
        config.fd = static_cast<__u32>(backing.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(opened.get(), LOOP_CONFIGURE, &config) == 0) {
            holder = std::move(opened);
            return device;
        }
        if (errno != EBUSY)
            throw std::runtime_error("LOOP_CONFIGURE " + device + ": " + std::strerror(errno));
        // Taken by someone else in between: ask again.
    }
    throw std::runtime_error("every loop device stayed busy");
}

// Mounts the ext4 file system in file at target (through a loop device).
// Writes are not pushed to the disk early: no journal commit on a timer,
// no flush of a file's data because it was renamed or emptied, so that
// what reaches the disk is what the program synced (and what the kernel
// chose to write back).
inline void mount_ext4(const std::string& file, const std::string& target)
{
    sw_update::unique_fd holder;
    const std::string device = attach_loop(file, holder);
    if (::mount(device.c_str(), target.c_str(), "ext4", 0, "noauto_da_alloc,commit=600") != 0)
        throw std::runtime_error("mounting " + device + " at " + target + ": " +
                                 std::strerror(errno));
}

inline void unmount(const std::string& target)
{
    if (::umount2(target.c_str(), 0) != 0)
        throw std::runtime_error("unmounting " + target + ": " + std::strerror(errno));
}

// How long the server keeps answering after the test has gone before it
// aborts its connection: far above what a run still working on the disk
// needs to finish, on a busy machine too.
constexpr std::chrono::seconds SERVER_GRACE{120};

class recording_disk {
public:
    // Serves `size` bytes as mount_point/image. `mounts_on_disk` are the
    // mount points where the test mounts a file system from the disk: they
    // are detached before the disk goes.
    recording_disk(std::string mount_point, std::size_t size,
                   std::vector<std::string> mounts_on_disk = {})
        : mount_point_(std::move(mount_point)), mounts_on_disk_(std::move(mounts_on_disk)),
          size_(size)
    {
        shared_size_ = sizeof(shared) + 2 * size_;
        void* memory = ::mmap(nullptr, shared_size_, PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            throw std::runtime_error("shared memory for the disk: " +
                                     std::string(std::strerror(errno)));
        shared_ = new (memory) shared();
        pthread_mutexattr_t attributes;
        ::pthread_mutexattr_init(&attributes);
        ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        // A test killed while it holds the lock does not stop the server.
        ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        ::pthread_mutex_init(&shared_->mutex, &attributes);
        ::pthread_mutexattr_destroy(&attributes);

        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
        const pid_t parent = ::getpid();
        std::fflush(nullptr);
        server_ = ::fork();
        if (server_ == 0) {
            ::close(ready[0]);
            run_server(parent, ready[1]);
        }
        ::close(ready[1]);
        const sw_update::unique_fd from_server(ready[0]);
        if (server_ < 0)
            throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
        // The server says when its file system is mounted, or why not.
        ready_message message{};
        pollfd waiting{from_server.get(), POLLIN, 0};
        const bool answered = ::poll(&waiting, 1, 120 * 1000) == 1 &&
                              ::read(from_server.get(), &message, sizeof message) ==
                                  static_cast<ssize_t>(sizeof message);
        if (!answered || message.connection < 0) {
            stop_server();
            throw std::runtime_error(answered ? message.error
                                              : "the disk's server did not start");
        }
        connection_ = message.connection;
    }

    ~recording_disk()
    {
        stop_server();
        ::munmap(shared_, shared_size_);
    }

    recording_disk(const recording_disk&) = delete;
    recording_disk& operator=(const recording_disk&) = delete;

    std::string file() const { return mount_point_ + "/image"; }

    // The server's process and its FUSE connection
    // (/sys/fs/fuse/connections/<connection>).
    pid_t server() const { return server_; }
    int connection() const { return connection_; }

    // Starts the disk again with these contents, all of them on the disk.
    void load(const image& contents)
    {
        const shared_lock lock(shared_);
        const std::size_t n = std::min(contents.size(), size_);
        std::copy(contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(n), written());
        std::copy(contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(n), flushed());
        shared_->ranges = 0;
        shared_->all_unflushed = false;
    }

    // What a power cut now may leave.
    struct cut {
        image all_written;
        image last_flush;
    };
    cut take_cut()
    {
        const shared_lock lock(shared_);
        return {image(written(), written() + size_), image(flushed(), flushed() + size_)};
    }

    // How many flushes the disk has seen.
    std::size_t flushes() const
    {
        const shared_lock lock(shared_);
        return static_cast<std::size_t>(shared_->flushes);
    }

private:
    // Writes since the last flush are kept as ranges; more than fit make a
    // flush copy the whole image (written and flushed differ only there).
    static constexpr std::size_t MAX_RANGES = 8192;
    struct shared {
        pthread_mutex_t mutex;
        std::uint64_t flushes = 0;
        std::size_t ranges = 0;
        bool all_unflushed = false;
        std::uint64_t offset[MAX_RANGES];
        std::uint32_t length[MAX_RANGES];
    };

    class shared_lock {
    public:
        explicit shared_lock(shared* s) : mutex_(&s->mutex)
        {
            if (::pthread_mutex_lock(mutex_) == EOWNERDEAD)
                ::pthread_mutex_consistent(mutex_);
        }
        ~shared_lock() { ::pthread_mutex_unlock(mutex_); }
        shared_lock(const shared_lock&) = delete;
        shared_lock& operator=(const shared_lock&) = delete;

    private:
        pthread_mutex_t* mutex_;
    };

    struct ready_message {
        int connection;  // negative: the server failed, see error
        char error[240];
    };

    std::uint8_t* written() const { return reinterpret_cast<std::uint8_t*>(shared_ + 1); }
    std::uint8_t* flushed() const { return written() + size_; }

    void stop_server()
    {
        if (server_ <= 0)
            return;
        ::kill(server_, SIGTERM);
        while (::waitpid(server_, nullptr, 0) < 0 && errno == EINTR) {
        }
        server_ = -1;
    }

    // The server process: mounts the disk, answers it until told to go (by
    // SIGTERM or its parent's end), then takes its mounts away and ends.
    [[noreturn]] void run_server(pid_t parent, int ready_fd)
    {
        sigset_t going;
        ::sigemptyset(&going);
        ::sigaddset(&going, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &going, nullptr);
        // Away from the test's process group: what stops the test there
        // leaves this process to clean up after it.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ready_message message{};
        message.connection = -1;
        if (::getppid() != parent)
            ::_exit(1);
        device_.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
        const std::string options = "fd=" + std::to_string(device_.get()) +
                                    ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (!device_) {
            std::snprintf(message.error, sizeof message.error, "/dev/fuse: %s",
                          std::strerror(errno));
        } else if (::mount("recording", mount_point_.c_str(), "fuse", MS_NOSUID | MS_NODEV,
                           options.c_str()) != 0) {
            std::snprintf(message.error, sizeof message.error,
                          "mounting the recording disk: %s", std::strerror(errno));
        }
        if (message.error[0] != '\0') {
            const ssize_t ignored = ::write(ready_fd, &message, sizeof message);
            (void)ignored;
            ::_exit(1);
        }

        // Answering starts before anything touches the disk, this process
        // too: the stat below already waits for an answer.
        std::mutex mutex;
        std::condition_variable changed;
        bool served = false;
        std::thread server([&] {
            serve();
            const std::lock_guard<std::mutex> lock(mutex);
            served = true;
            changed.notify_all();
        });
        struct stat mounted;
        if (::stat(mount_point_.c_str(), &mounted) == 0)
            message.connection = static_cast<int>(minor(mounted.st_dev));
        else
            std::snprintf(message.error, sizeof message.error, "%s: %s", mount_point_.c_str(),
                          std::strerror(errno));
        const bool sent = ::write(ready_fd, &message, sizeof message) ==
                          static_cast<ssize_t>(sizeof message);
        ::close(ready_fd);
        // Without a listener the test has gone already: take the disk away
        // at once, as below.
        if (message.connection < 0 || !sent)
            ::kill(::getpid(), SIGTERM);

        int signal = 0;
        while (::sigwait(&going, &signal) != 0) {
        }
        // Unmounting may wait for this server's answers; the server goes on
        // answering on its own thread meanwhile.
        std::thread([this] {
            for (const std::string& target : mounts_on_disk_)
                ::umount2(target.c_str(), MNT_DETACH);
            ::umount2(mount_point_.c_str(), MNT_DETACH);
        }).detach();
        bool done = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            done = changed.wait_for(lock, SERVER_GRACE, [&] { return served; });
        }
        if (!done)
            abort_connection(message.connection);
        else
            server.join();
        ::_exit(done ? 0 : 1);
    }

    static constexpr std::uint64_t ROOT = FUSE_ROOT_ID;
    static constexpr std::uint64_t IMAGE = 2;

    // Fails every request the connection still waits on. The control file
    // system may not be mounted: this process's mount namespace is the
    // test's own, so mounting it here changes nothing outside.
    static void abort_connection(int connection)
    {
        const std::string abort = "/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort";
        if (::access(abort.c_str(), W_OK) != 0)
            ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
        const sw_update::unique_fd control(::open(abort.c_str(), O_WRONLY | O_CLOEXEC));
        if (control) {
            const ssize_t ignored = ::write(control.get(), "1", 1);
            (void)ignored;
        }
    }

    fuse_attr attributes(std::uint64_t node) const
    {
        fuse_attr a{};
        a.ino = node;
        a.blksize = 4096;
        if (node == ROOT) {
            a.mode = S_IFDIR | 0755;
            a.nlink = 2;
        } else {
            a.mode = S_IFREG | 0600;
            a.nlink = 1;
            a.size = size_;
            a.blocks = (size_ + 511) / 512;
        }
        return a;
    }

    void reply(std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0)
    {
        fuse_out_header header{};
        header.len = static_cast<std::uint32_t>(sizeof header + size);
        header.error = error;
        header.unique = unique;
        std::vector<std::uint8_t> out(header.len);
        std::memcpy(out.data(), &header, sizeof header);
        if (size > 0)
            std::memcpy(out.data() + sizeof header, data, size);
        // A request the kernel gave up on (interrupted) refuses its reply.
        const ssize_t ignored = ::write(device_.get(), out.data(), out.size());
        (void)ignored;
    }

    template <typename T>
    void reply_with(std::uint64_t unique, const T& value)
    {
        reply(unique, 0, &value, sizeof value);
    }

    void serve()
    {
        std::vector<std::uint8_t> buffer(FUSE_MIN_READ_BUFFER + (1u << 20));
        for (;;) {
            const ssize_t got = ::read(device_.get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ENOENT)
                    continue;
                return;  // unmounted (ENODEV) or closed
            }
            if (static_cast<std::size_t>(got) < sizeof(fuse_in_header))
                continue;
            fuse_in_header in;
            std::memcpy(&in, buffer.data(), sizeof in);
            const std::uint8_t* body = buffer.data() + sizeof in;
            if (!handle(in, body))
                return;
        }
    }

    // Answers one request; false when the file system is going.
    bool handle(const fuse_in_header& in, const std::uint8_t* body)
    {
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init;
            std::memcpy(&init, body, sizeof init);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init.max_readahead;
            out.flags = init.flags & FUSE_BIG_WRITES;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = 1u << 17;
            out.time_gran = 1;
            reply_with(in.unique, out);
            return true;
        }
        case FUSE_LOOKUP: {
            const std::string name(reinterpret_cast<const char*>(body));
            if (in.nodeid != ROOT || name != "image") {
                reply(in.unique, -ENOENT);
                return true;
            }
            fuse_entry_out out{};
            out.nodeid = IMAGE;
            out.generation = 1;
            out.entry_valid = 3600;
            out.attr_valid = 3600;
            out.attr = attributes(IMAGE);
            reply_with(in.unique, out);
            return true;
        }
        case FUSE_GETATTR:
        case FUSE_SETATTR: {
            fuse_attr_out out{};
            out.attr_valid = 3600;
            out.attr = attributes(in.nodeid);
            reply_with(in.unique, out);
            return true;
        }
        case FUSE_OPEN: {
            fuse_open_out out{};
            out.fh = 1;
            // Every write reaches this process at once, in the kernel's order.
            out.open_flags = FOPEN_DIRECT_IO;
            reply_with(in.unique, out);
            return true;
        }
        case FUSE_READ: {
            fuse_read_in read;
            std::memcpy(&read, body, sizeof read);
            const shared_lock lock(shared_);
            const std::uint64_t end = std::min<std::uint64_t>(read.offset + read.size, size_);
            const std::uint64_t start = std::min<std::uint64_t>(read.offset, end);
            reply(in.unique, 0, written() + start, end - start);
            return true;
        }
        case FUSE_WRITE: {
            fuse_write_in write;
            std::memcpy(&write, body, sizeof write);
            const std::uint8_t* data = body + sizeof write;
            {
                const shared_lock lock(shared_);
                if (write.offset + write.size > size_) {
                    reply(in.unique, -ENOSPC);
                    return true;
                }
                std::memcpy(written() + write.offset, data, write.size);
                if (shared_->ranges < MAX_RANGES) {
                    shared_->offset[shared_->ranges] = write.offset;
                    shared_->length[shared_->ranges] = write.size;
                    ++shared_->ranges;
                } else {
                    shared_->all_unflushed = true;
                }
            }
            fuse_write_out out{};
            out.size = write.size;
            reply_with(in.unique, out);
            return true;
        }
        case FUSE_FSYNC: {
            {
                const shared_lock lock(shared_);
                if (shared_->all_unflushed)
                    std::memcpy(flushed(), written(), size_);
                else
                    for (std::size_t i = 0; i < shared_->ranges; ++i)
                        std::memcpy(flushed() + shared_->offset[i], written() + shared_->offset[i],
                                    shared_->length[i]);
                shared_->ranges = 0;
                shared_->all_unflushed = false;
                ++shared_->flushes;
            }
            reply(in.unique, 0);
            return true;
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_ACCESS:
            reply(in.unique, 0);
            return true;
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = 4096;
            out.st.frsize = 4096;
            out.st.namelen = 255;
            reply_with(in.unique, out);
            return true;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return true;  // no reply
        case FUSE_DESTROY:
            reply(in.unique, 0);
            return false;
        default:
            reply(in.unique, -ENOSYS);
            return true;
        }
    }

    std::string mount_point_;
    std::vector<std::string> mounts_on_disk_;
    std::size_t size_;
    std::size_t shared_size_ = 0;
    shared* shared_ = nullptr;
    pid_t server_ = -1;
    int connection_ = -1;
    sw_update::unique_fd device_;  // in the server only
};

} // namespace recording

#endif
