// A disk whose contents a test can take as a power cut would leave them.
//
// The disk is an image in memory, served as the one file of a small FUSE
// file system that this test process answers itself; a loop device over
// that file holds the ext4 file system the runs work on. So every write the
// kernel sends to the disk, and every flush (the only moment from which
// earlier writes are sure to be on it), arrives here in order. A cut gives
// two states a power cut at that moment may leave: everything written so
// far, and only what the last flush made sure of.
//
// Needs root, /dev/fuse and loop devices; meant for a mount namespace of
// the test's own.
#ifndef SUPPROCESSOR_TESTS_RECORDING_DISK_H
#define SUPPROCESSOR_TESTS_RECORDING_DISK_H

#include <swupdate/unique_fd.h>

#include <linux/fuse.h>
#include <linux/loop.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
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

class recording_disk {
public:
    // Serves `size` bytes as mount_point/image.
    recording_disk(std::string mount_point, std::size_t size)
        : mount_point_(std::move(mount_point)), written_(size), flushed_(size)
    {
        device_.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
        if (!device_)
            throw std::runtime_error("/dev/fuse: " + std::string(std::strerror(errno)));
        const std::string options = "fd=" + std::to_string(device_.get()) +
                                    ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (::mount("recording", mount_point_.c_str(), "fuse", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0)
            throw std::runtime_error("mounting the recording disk: " +
                                     std::string(std::strerror(errno)));
        server_ = std::thread([this] { serve(); });
    }

    ~recording_disk()
    {
        ::umount2(mount_point_.c_str(), MNT_DETACH);
        device_.reset();
        if (server_.joinable())
            server_.join();
    }

    recording_disk(const recording_disk&) = delete;
    recording_disk& operator=(const recording_disk&) = delete;

    std::string file() const { return mount_point_ + "/image"; }

    // Starts the disk again with these contents, all of them on the disk.
    void load(const image& contents)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::copy(contents.begin(), contents.end(), written_.begin());
        std::copy(contents.begin(), contents.end(), flushed_.begin());
        unflushed_.clear();
    }

    // What a power cut now may leave.
    struct cut {
        image all_written;
        image last_flush;
    };
    cut take_cut()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return {written_, flushed_};
    }

    // How many flushes the disk has seen.
    std::size_t flushes() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return flush_count_;
    }

private:
    static constexpr std::uint64_t ROOT = FUSE_ROOT_ID;
    static constexpr std::uint64_t IMAGE = 2;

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
            a.size = written_.size();
            a.blocks = (written_.size() + 511) / 512;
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
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                out.attr = attributes(IMAGE);
            }
            reply_with(in.unique, out);
            return true;
        }
        case FUSE_GETATTR:
        case FUSE_SETATTR: {
            fuse_attr_out out{};
            out.attr_valid = 3600;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                out.attr = attributes(in.nodeid);
            }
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
            const std::lock_guard<std::mutex> lock(mutex_);
            const std::uint64_t end =
                std::min<std::uint64_t>(read.offset + read.size, written_.size());
            const std::uint64_t start = std::min<std::uint64_t>(read.offset, end);
            reply(in.unique, 0, written_.data() + start, end - start);
            return true;
        }
        case FUSE_WRITE: {
            fuse_write_in write;
            std::memcpy(&write, body, sizeof write);
            const std::uint8_t* data = body + sizeof write;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (write.offset + write.size > written_.size()) {
                    reply(in.unique, -ENOSPC);
                    return true;
                }
                std::memcpy(written_.data() + write.offset, data, write.size);
                unflushed_.emplace_back(write.offset, write.size);
            }
            fuse_write_out out{};
            out.size = write.size;
            reply_with(in.unique, out);
            return true;
        }
        case FUSE_FSYNC: {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                for (const auto& range : unflushed_)
                    std::memcpy(flushed_.data() + range.first, written_.data() + range.first,
                                range.second);
                unflushed_.clear();
                ++flush_count_;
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
    sw_update::unique_fd device_;
    mutable std::mutex mutex_;
    image written_;
    image flushed_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> unflushed_;
    std::size_t flush_count_ = 0;
    std::thread server_;
};

} // namespace recording

#endif
