#include "net/trust_store.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "base/errors.h"
#include "net/net_errors.h"
#include "platform/own_file.h"
#include "platform/own_file_bounds.h"

namespace orvantix::net {

namespace {

using Digest = std::array<unsigned char, 32>;

// What tells a changed file from the one parsed without reading it: a replacement gets another
// inode, a rewrite in place other times or another size.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    explicit FileStamp(const struct stat& st)
        : device(st.st_dev),
          inode(st.st_ino),
          size(st.st_size),
          modified(st.st_mtim),
          changed(st.st_ctim) {}
    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// File times are taken from a coarse clock: a file rewritten with the same size soon after it
// was read may keep its stamp. Its stamp is trusted only once it is this much older than the
// read; until then the content decides.
constexpr time_t kSettledSeconds = 2;

struct Cached {
    FileStamp stamp;
    bool settled;
    Digest digest;
    TrustStore store;
};

std::mutex cache_mutex;
std::map<std::string, Cached> cache;  // by the bundle's path, under cache_mutex
TrustStoreCounts counts;              // under cache_mutex

OsError load_error(const std::string& path, const std::string& reason) {
    return OsError("Не удалось загрузить сертификаты " + path + ": " + reason);
}

TrustStore share(const TrustStore& store) {
    ++counts.handed_out;
    X509_STORE_up_ref(store.get());
    return TrustStore(store.get());
}

bool settled(const struct stat& st) {
    const time_t now = std::time(nullptr);
    return now - st.st_mtim.tv_sec >= kSettledSeconds && now - st.st_ctim.tv_sec >= kSettledSeconds;
}

// The file's bytes and its stamp, from one open file.
std::string read_bundle(const std::string& path, struct stat& st) {
    platform::OwnFile file = platform::read_own_file(path, platform::file_bounds::kCaBundle);
    if (file.status == platform::OwnFile::Status::kRefused) {
        throw load_error(path, file.reason);
    }
    if (!file.read()) {
        throw load_error(path, std::strerror(file.error));
    }
    st = file.opened;
    return std::move(file.bytes);
}

Digest digest_of(const std::string& bytes) {
    Digest digest{};
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

// Every certificate and CRL of the PEM text, as a file lookup would load them.
TrustStore parse(const std::string& path, const std::string& bytes) {
    ERR_clear_error();
    TrustStore store(X509_STORE_new());
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    STACK_OF(X509_INFO)* infos =
        bio == nullptr ? nullptr : PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!store || infos == nullptr) {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        throw load_error(path, last_tls_error());
    }
    int loaded = 0;
    bool failed = false;
    for (int i = 0; i < sk_X509_INFO_num(infos) && !failed; ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
            failed = X509_STORE_add_cert(store.get(), info->x509) != 1;
            ++loaded;
        }
        if (info->crl != nullptr && !failed) {
            failed = X509_STORE_add_crl(store.get(), info->crl) != 1;
            ++loaded;
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (failed) {
        throw load_error(path, last_tls_error());
    }
    if (loaded == 0) {
        throw load_error(path, "в файле нет сертификатов");
    }
    return store;
}

}  // namespace

void TrustStoreFree::operator()(X509_STORE* store) const {
    X509_STORE_free(store);
}

TrustStore shared_trust_store(const std::filesystem::path& ca_bundle) {
    const std::string path = ca_bundle.string();
    // Held while reading and parsing: probes started together wait for one parse instead of
    // each making their own.
    std::lock_guard lock(cache_mutex);
    const auto it = cache.find(path);
    struct stat st {};
    if (it != cache.end() && it->second.settled && ::stat(path.c_str(), &st) == 0 &&
        it->second.stamp == FileStamp(st)) {
        return share(it->second.store);
    }
    std::string bytes;
    try {
        bytes = read_bundle(path, st);
    } catch (const OsError&) {
        cache.erase(path);
        throw;
    }
    const Digest digest = digest_of(bytes);
    if (it == cache.end() || it->second.digest != digest) {
        TrustStore store;
        try {
            ++counts.parsed;
            store = parse(path, bytes);
        } catch (const OsError&) {
            cache.erase(path);
            throw;
        }
        cache.insert_or_assign(path, Cached{FileStamp(st), false, digest, std::move(store)});
    }
    Cached& entry = cache.at(path);
    entry.stamp = FileStamp(st);
    entry.settled = settled(st);
    return share(entry.store);
}

TrustStore private_copy(X509_STORE* parsed) {
    TrustStore copy(X509_STORE_new());
    if (!copy) {
        throw OsError("Не удалось скопировать сертификаты: " + last_tls_error());
    }
    // The objects go straight into the new store's list: adding them one by one would search
    // the list for a duplicate at each, which costs more than the handshake it serves. The
    // source holds no duplicates, and the new store is nobody else's yet.
    STACK_OF(X509_OBJECT)* const into = X509_STORE_get0_objects(copy.get());
    // Held while reading: a verification on the shared store may sort its list in place.
    X509_STORE_lock(parsed);
    STACK_OF(X509_OBJECT)* const from = X509_STORE_get0_objects(parsed);
    bool failed = false;
    for (int i = 0; i < sk_X509_OBJECT_num(from) && !failed; ++i) {
        const X509_OBJECT* object = sk_X509_OBJECT_value(from, i);
        X509* const cert = X509_OBJECT_get0_X509(object);
        X509_CRL* const crl = X509_OBJECT_get0_X509_CRL(object);
        if (cert == nullptr && crl == nullptr) {
            continue;
        }
        X509_OBJECT* const added = X509_OBJECT_new();
        const int set = added == nullptr  ? 0
                        : cert != nullptr ? X509_OBJECT_set1_X509(added, cert)
                                          : X509_OBJECT_set1_X509_CRL(added, crl);
        failed = set != 1 || sk_X509_OBJECT_push(into, added) <= 0;
        if (failed) {
            X509_OBJECT_free(added);
        }
    }
    X509_STORE_unlock(parsed);
    if (failed) {
        throw OsError("Не удалось скопировать сертификаты: " + last_tls_error());
    }
    return copy;
}

TrustStoreCounts trust_store_counts() {
    std::lock_guard lock(cache_mutex);
    return counts;
}

}  // namespace orvantix::net
