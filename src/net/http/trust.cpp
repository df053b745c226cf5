#include "net/http/trust.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "net/http/client.hpp"

namespace bc::net::http {

namespace detail {

// The bundle's file as it was parsed: a rewrite changes one of these.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    friend bool operator==(const FileStamp& a, const FileStamp& b) {
        return a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
               a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
    }
};

struct SystemAuthorities {
    SystemAuthorities() = default;
    SystemAuthorities(const SystemAuthorities&) = delete;
    SystemAuthorities& operator=(const SystemAuthorities&) = delete;
    ~SystemAuthorities() {
        for (X509* cert : certs) X509_free(cert);
        for (X509_CRL* crl : crls) X509_CRL_free(crl);
    }

    std::string file;
    std::string folder;
    FileStamp stamp;
    std::vector<X509*> certs;
    std::vector<X509_CRL*> crls;
};

}  // namespace detail

namespace {

using detail::FileStamp;
using detail::SystemAuthorities;

// A bundle larger than this is not a bundle.
constexpr off_t max_bundle_bytes = 64 * 1024 * 1024;

struct Sources {
    std::mutex mutex;
    // Guarded by mutex.
    std::optional<std::pair<std::string, std::string>> chosen;
    std::shared_ptr<const SystemAuthorities> parsed;
};

Sources& sources() {
    static Sources s;
    return s;
}

// libcurl's built-in bundle file and folder (empty when it has none).
std::pair<std::string, std::string> built_in_sources() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return {info->cainfo != nullptr ? info->cainfo : "", info->capath != nullptr ? info->capath : ""};
}

Result<std::shared_ptr<const SystemAuthorities>> load(std::string file, std::string folder, const FileStamp& stamp) {
    auto out = std::make_shared<SystemAuthorities>();
    out->file = std::move(file);
    out->folder = std::move(folder);
    out->stamp = stamp;
    if (out->file.empty()) return out;
    // OpenSSL's own reader, as libcurl uses it, into a store that only
    // holds the parsed objects.
    X509_STORE* parsed = X509_STORE_new();
    if (parsed == nullptr) return fail("error setting certificate file: {}", out->file);
    const bool loaded = X509_STORE_load_file(parsed, out->file.c_str()) == 1;
    ERR_clear_error();
    if (loaded) {
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(parsed);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
            if (X509* cert = X509_OBJECT_get0_X509(object); cert != nullptr && X509_up_ref(cert) == 1) {
                out->certs.push_back(cert);
            } else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object); crl != nullptr && X509_CRL_up_ref(crl) == 1) {
                out->crls.push_back(crl);
            }
        }
    }
    X509_STORE_free(parsed);
    if (!loaded) return fail("error setting certificate file: {}", out->file);
    return out;
}

// The system's authorities as they are now: a stat of the bundle per call,
// a parse only when it changed.
Result<std::shared_ptr<const SystemAuthorities>> system_authorities() {
    Sources& s = sources();
    std::lock_guard lock(s.mutex);
    auto [file, folder] = s.chosen ? *s.chosen : built_in_sources();
    FileStamp stamp;
    if (!file.empty()) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > max_bundle_bytes) {
            return fail("error setting certificate file: {}", file);
        }
        stamp = {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    }
    if (s.parsed && s.parsed->file == file && s.parsed->folder == folder && s.parsed->stamp == stamp) return s.parsed;
    // The stamp is taken before the parse, so a change during it is seen next time.
    s.parsed = BC_TRY(load(std::move(file), std::move(folder), stamp));
    return s.parsed;
}

}  // namespace

namespace detail {

CertList::~CertList() {
    for (X509* cert : certs) X509_free(cert);
}

Result<std::shared_ptr<CertList>> read_certificates(std::string_view pem) {
    auto list = std::make_shared<CertList>();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return fail("invalid extra CA: out of memory");
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        list->certs.push_back(cert);
    }
    const unsigned long error = ERR_peek_last_error();
    BIO_free(bio);
    // The loop ends with "no start line" once the text is used up.
    const bool clean_end = error == 0 || ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (!clean_end) return fail("invalid extra CA: a certificate cannot be read");
    if (list->certs.empty()) return fail("invalid extra CA: it holds no certificate");
    return list;
}

Trust::~Trust() { X509_STORE_free(m_store); }

Result<X509_STORE*> Trust::store(X509_STORE* prepared) {
    auto system = BC_TRY(system_authorities());
    if (m_store != nullptr && system == m_system) return m_store;
    X509_STORE* fresh = X509_STORE_new();
    if (fresh == nullptr || X509_STORE_set1_param(fresh, X509_STORE_get0_param(prepared)) != 1) {
        X509_STORE_free(fresh);
        return fail("error setting certificate file: {}", system->file);
    }
    // A certificate already in the store is refused harmlessly.
    for (X509* cert : system->certs) X509_STORE_add_cert(fresh, cert);
    for (X509_CRL* crl : system->crls) X509_STORE_add_crl(fresh, crl);
    if (m_extra) {
        for (X509* cert : m_extra->certs) X509_STORE_add_cert(fresh, cert);
    }
    // The folder is looked up by subject as chains are built; one that
    // cannot be read only finds nothing, as with libcurl.
    if (!system->folder.empty()) (void)X509_STORE_load_path(fresh, system->folder.c_str());
    ERR_clear_error();
    X509_STORE_free(m_store);
    m_store = fresh;
    m_system = std::move(system);
    return m_store;
}

}  // namespace detail

namespace testing {

void set_system_authorities(std::string file, std::string folder) {
    std::lock_guard lock(sources().mutex);
    sources().chosen.emplace(std::move(file), std::move(folder));
}

void restore_system_authorities() {
    std::lock_guard lock(sources().mutex);
    sources().chosen.reset();
}

}  // namespace testing

}  // namespace bc::net::http
