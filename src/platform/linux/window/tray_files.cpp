#include "platform/linux/window/tray_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/unique_fd.h"

namespace orvantix::platform::tray_files {
namespace {

constexpr const char* kPrefix = "orvantix-tray-";

// The folder of this process; guarded, since `discard` may come from a thread about to end the
// process.
struct Current {
    std::mutex mu;
    std::string dir;
    std::string file;
    UniqueFd lock;  // the folder itself, flock'ed
};

Current& current() {
    static Current* c = new Current;  // never destroyed: an exit path may still discard
    return *c;
}

void remove_locked(Current& c) {
    if (!c.file.empty())
        g_unlink(c.file.c_str());
    if (!c.dir.empty())
        g_rmdir(c.dir.c_str());
    c.file.clear();
    c.dir.clear();
    c.lock.reset();
}

// The entries of a folder, read through a descriptor of their own.
DIR* open_entries(int dir) {
    const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    DIR* entries = ::fdopendir(fd);
    if (entries == nullptr)
        ::close(fd);
    return entries;
}

// Empties and removes one folder of the runtime folder when no running copy holds it.
void remove_if_orphaned(int runtime, const char* name) {
    UniqueFd dir(::openat(runtime, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0)
        return;  // not a folder of ours, or its copy still runs
    if (DIR* entries = open_entries(dir.get())) {
        while (const dirent* e = ::readdir(entries)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlinkat(dir.get(), e->d_name, 0);
        }
        ::closedir(entries);
    }
    ::unlinkat(runtime, name, AT_REMOVEDIR);
}

}  // namespace

std::string write_icon(const std::string& name, const RgbaImage& image) {
    Current& c = current();
    std::lock_guard lock(c.mu);
    remove_locked(c);
    std::string dir = std::string(g_get_user_runtime_dir()) + "/" + kPrefix + "XXXXXX";
    if (g_mkdtemp_full(dir.data(), 0700) == nullptr)
        return {};
    c.dir = dir;
    c.lock.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!c.lock || ::flock(c.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        remove_locked(c);
        return {};
    }
    c.file = dir + "/" + name + ".png";
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                              image.height, image.width * 4);
    g_bytes_unref(bytes);
    const bool saved = gdk_pixbuf_save(pb, c.file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    if (!saved) {
        remove_locked(c);
        return {};
    }
    return dir;
}

void discard() {
    Current& c = current();
    std::lock_guard lock(c.mu);
    remove_locked(c);
}

void sweep() {
    UniqueFd runtime(::open(g_get_user_runtime_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!runtime)
        return;
    DIR* entries = open_entries(runtime.get());
    if (entries == nullptr)
        return;
    while (const dirent* e = ::readdir(entries)) {
        if (std::strncmp(e->d_name, kPrefix, std::strlen(kPrefix)) == 0)
            remove_if_orphaned(runtime.get(), e->d_name);
    }
    ::closedir(entries);
}

}  // namespace orvantix::platform::tray_files
