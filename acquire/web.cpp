#include "acquire/web.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "app/status.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "web";

namespace {

constexpr char kMsgInitStatFailed[] = "failed to init download stat";
constexpr char kMsgOpenFailed[] = "Fail to open file\n";
constexpr char kMsgNoHandle[] = "NULL pointer";
constexpr char kMsgBreakpoint[] = "Http breakpoint transmission fails. err is %d/%d\n";
constexpr char kMsgTooSmall[] = "File too small, maybe no file on website.";
constexpr char kMsgPerformFailed[] = "Fail to call curl_easy_perform, err:%d";
constexpr char kMsgSettingFailed[] = "Fail to call curl_easy_setopt %d, err:%d";
constexpr char kMsgDownloadFailed[] = "download version failed.\n";
constexpr char kMsgGetRemoteFailed[] = "Get remote bin file failed.\n";
constexpr char kCmdRemoveDownload[] = "rm -rf /tmp/Program.bin /tmp/download_stat.log";

constexpr mode_t kPackageMode = 0600;
constexpr long kHttpOk = 200;
constexpr long kHttpPartial = 206;
constexpr long kHttpFirstError = 400;
constexpr long kLowSpeedLimit = 1;  // bytes per second
constexpr long kLowSpeedTime = 30;  // seconds
constexpr long kMaxRedirects = 3;
// The limit is inclusive: 10240 bytes pass, 10239 count as too small.
constexpr curl_off_t kMinPackageSize = 10240;
// libcurl's own socket buffer: fewer, larger reads.
constexpr long kCurlBufferSize = 512 * 1024;
// Only the web's own protocols, for the URL and every redirect.
constexpr char kProtocols[] = "http,https";
constexpr long kPauseNanoseconds = 1000000;

// libcurl is loaded by the first download, not at every start of this
// program: with the two dozen libraries it needs (TLS, HTTP/2, SSH, LDAP...)
// it cost each start some milliseconds of mapping and relocation, and an
// update starts the program about ten times (both stages, the applets it
// runs as children), none of which but a web download uses it.
constexpr char kCurlLibrary[] = "libcurl.so.4";
constexpr char kMsgCurlMissing[] = "cannot load %s: %s";

struct CurlCalls {
    decltype(&curl_global_init) GlobalInit = nullptr;
    decltype(&curl_global_cleanup) GlobalCleanup = nullptr;
    decltype(&curl_easy_init) EasyInit = nullptr;
    decltype(&curl_easy_cleanup) EasyCleanup = nullptr;
    decltype(&curl_easy_setopt) EasySetopt = nullptr;
    decltype(&curl_easy_perform) EasyPerform = nullptr;
    decltype(&curl_easy_getinfo) EasyGetinfo = nullptr;
};

template <typename Call>
bool Resolve(void* library, const char* name, Call& call) {
    call = reinterpret_cast<Call>(dlsym(library, name));
    return call != nullptr;
}

// The calls of libcurl, loaded once and kept for the process's life (a
// TLS library unloaded under its own atexit handlers is no gain). Null when
// the library or one of its calls is missing, with the loader's reason logged.
const CurlCalls* Curl() {
    static const CurlCalls* const calls = []() -> const CurlCalls* {
        void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
        static CurlCalls loaded;
        if (library == nullptr || !Resolve(library, "curl_global_init", loaded.GlobalInit) ||
            !Resolve(library, "curl_global_cleanup", loaded.GlobalCleanup) ||
            !Resolve(library, "curl_easy_init", loaded.EasyInit) ||
            !Resolve(library, "curl_easy_cleanup", loaded.EasyCleanup) ||
            !Resolve(library, "curl_easy_setopt", loaded.EasySetopt) ||
            !Resolve(library, "curl_easy_perform", loaded.EasyPerform) ||
            !Resolve(library, "curl_easy_getinfo", loaded.EasyGetinfo)) {
            const char* why = dlerror();
            LOG_AND_PRINT(kMsgCurlMissing, kCurlLibrary, why != nullptr ? why : "");
            return nullptr;
        }
        return &loaded;
    }();
    return calls;
}

struct CurlGlobal {
    CurlGlobal() { Curl()->GlobalInit(CURL_GLOBAL_ALL); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
    ~CurlGlobal() { Curl()->GlobalCleanup(); }
};

struct CurlDeleter {
    void operator()(CURL* handle) const { Curl()->EasyCleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

void SetStat(uint32_t stat) {
    std::lock_guard lock(StatusMutex);
    g_status.Stat = stat;
}

int FailureTail(int code) {
    LOG_AND_PRINT(kMsgDownloadFailed);
    LOG_AND_PRINT(kMsgGetRemoteFailed);
    return code;
}

// The connection's socket, close-on-exec like every descriptor of the tool.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// One setting, unless an earlier one failed. A setting this libcurl refuses
// (the protocol restriction, the certificate checks) must not vanish
// silently: it ends the download as a failure.
template <typename Value>
void SetOption(CURL* curl, CURLoption option, Value value, CURLcode& err) {
    if (err == CURLE_OK && (err = Curl()->EasySetopt(curl, option, value)) != CURLE_OK) {
        LOG_AND_PRINT(kMsgSettingFailed, static_cast<int>(option), static_cast<int>(err));
    }
}

// Settings in their fixed order; the resume offset comes before each retry.
// CURLE_OK, or the first failing setting's code.
CURLcode ApplySettings(CURL* curl, const std::array<char, 256>& url, DownloadSink* sink) {
    CURLcode err = CURLE_OK;
    SetOption(curl, CURLOPT_URL, url.data(), err);
    SetOption(curl, CURLOPT_SSL_VERIFYPEER, 1L, err);
    SetOption(curl, CURLOPT_CAINFO, device::kTrustedCaFile, err);
    SetOption(curl, CURLOPT_WRITEFUNCTION, UPDATE_DownloadWrite, err);
    SetOption(curl, CURLOPT_NOSIGNAL, 1L, err);
    // Less than 1 byte per second for 30 seconds ends the attempt with CURLE_OPERATION_TIMEDOUT,
    // the one error UPDATE_GetWebBin answers with a resume.
    SetOption(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit, err);
    SetOption(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime, err);
    SetOption(curl, CURLOPT_WRITEDATA, sink, err);
    // libcurl leaves progress reports off by default; without this 0 the callback set next would
    // not be called.
    SetOption(curl, CURLOPT_NOPROGRESS, 0L, err);
    SetOption(curl, CURLOPT_XFERINFOFUNCTION, UPDATE_DownloadProgress, err);
    SetOption(curl, CURLOPT_FOLLOWLOCATION, 1L, err);
    SetOption(curl, CURLOPT_MAXREDIRS, kMaxRedirects, err);
    SetOption(curl, CURLOPT_PROTOCOLS_STR, kProtocols, err);
    SetOption(curl, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols, err);
    SetOption(curl, CURLOPT_BUFFERSIZE, kCurlBufferSize, err);
    SetOption(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket, err);
    return err;
}

}  // namespace

unsigned DownloadRate(double total, double now) {
    if (total <= 0) {
        return 0;
    }
    return static_cast<unsigned>(now * 100 / total);
}

int FlushDownloadBlock(DownloadSink& sink) {
    if (sink.Used == 0) {
        return 0;
    }
    std::setvbuf(sink.File, nullptr, _IONBF, 0);
    const size_t written = std::fwrite(sink.Block.get(), 1, sink.Used, sink.File);
    const bool ok = written == sink.Used && std::fflush(sink.File) == 0;
    // Emptied on failure too, so the block is not written twice. Its bytes are given up, because
    // both callers then end the transfer.
    sink.Used = 0;
    return ok ? 0 : -1;
}

size_t UPDATE_DownloadWrite(char* data, size_t size, size_t nmemb, void* stream) {
    DownloadSink& sink = *static_cast<DownloadSink*>(stream);
    if (size == 0) {
        return nmemb;
    }
    const size_t total = size * nmemb;
    size_t taken = 0;
    while (taken < total) {
        // Used is below Capacity here, because a full block is flushed at once and the flush
        // resets it; n is therefore never 0 and the loop ends. With 2090000 of 2097152 bytes used,
        // a piece of 16384 is split into 7152, a flush, and 9232.
        const size_t n = std::min(total - taken, sink.Capacity - sink.Used);
        std::memcpy(sink.Block.get() + sink.Used, data + taken, n);
        sink.Used += n;
        taken += n;
        if (sink.Used == sink.Capacity) {
            if (FlushDownloadBlock(sink) != 0) {
                return 0;
            }
            const timespec pause{0, kPauseNanoseconds};
            nanosleep(&pause, nullptr);
        }
    }
    return nmemb;
}

int UPDATE_DownloadProgress(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                            curl_off_t ulnow) {
    (void)clientp;
    (void)ultotal;
    (void)ulnow;
    {
        std::lock_guard lock(StatusMutex);
        g_status.DownloadTotal = static_cast<double>(dltotal);
        g_status.DownloadNow = static_cast<double>(dlnow);
        // Each report sets the running state anew, so a final state has to be set after the
        // handle's last callback, once curl has been reset.
        g_status.Stat = kStatRunning;
        g_status.DownladRate = DownloadRate(g_status.DownloadTotal, g_status.DownloadNow);
    }
    WriteDownloadStat();
    return 0;
}

int UPDATE_GetWebBin(const char* url) {
    // 1. Whatever lies at the package's path already is not this run's
    // download: step 4 replaces it.
    // 2.
    const int init = InitDownloadStat();
    if (init != 0) {
        LOG_AND_PRINT_NO_END(kMsgInitStatFailed);
        return FailureTail(init);
    }
    // 3.
    std::array<char, 256> url_copy{};
    CopyField(url_copy, url != nullptr ? url : "");
    {
        std::lock_guard lock(StatusMutex);
        CopyField(g_status.DownloadUrl, url_copy.data());
        CopyField(g_status.DownloadFile, device::kTmpPackage);
    }
    // 4.
    UniqueFd made = CreateFreshFile(device::kTmpPackage, kPackageMode);
    UniqueFile file(made ? fdopen(made.get(), "w+") : nullptr);
    if (file) {
        made.release();
    }
    if (!file) {
        LOG_AND_PRINT(kMsgOpenFailed);
        return FailureTail(-1);
    }
    // 5.
    if (Curl() == nullptr) {
        file.Close();
        LOG_AND_PRINT_NO_END(kMsgNoHandle);
        return FailureTail(-1);
    }
    auto global = std::make_unique<CurlGlobal>();
    CurlHandle curl(Curl()->EasyInit());
    if (!curl) {
        file.Close();
        LOG_AND_PRINT_NO_END(kMsgNoHandle);
        return FailureTail(-1);
    }
    DownloadSink sink;
    sink.File = file.get();
    sink.Block.reset(new (std::nothrow) char[kReceiveBlockSize]);
    sink.Capacity = kReceiveBlockSize;
    if (!sink.Block) {
        curl.reset();
        global.reset();
        file.Close();
        LOG_AND_PRINT_NO_END(kMsgNoHandle);
        return FailureTail(-1);
    }
    // 6.
    CURLcode err = ApplySettings(curl.get(), url_copy, &sink);
    curl_off_t resume = 0;
    bool resumed = false;
    while (err == CURLE_OK) {
        // 7. What this attempt brought is on disk before the next one.
        err = Curl()->EasyPerform(curl.get());
        if (FlushDownloadBlock(sink) != 0) {
            err = CURLE_WRITE_ERROR;
        }
        long code = 0;
        Curl()->EasyGetinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
        if (err != CURLE_OK || code != kHttpOk) {
            LOG_AND_PRINT(kMsgBreakpoint, static_cast<int>(err), static_cast<int>(code));
        }
        // An error page, or a part nobody asked for, is no package, whatever
        // its size. (libcurl itself refuses a resumed answer whose range
        // starts anywhere but where this transfer asked.)
        if (code >= kHttpFirstError || (code == kHttpPartial && !resumed)) {
            err = CURLE_HTTP_RETURNED_ERROR;
        }
        // 8.
        curl_off_t length = -1;
        curl_off_t got = 0;
        Curl()->EasyGetinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        Curl()->EasyGetinfo(curl.get(), CURLINFO_SIZE_DOWNLOAD_T, &got);
        resume += got;
        // 9. A stall is retried as long as each attempt brings new bytes.
        if (err == CURLE_OPERATION_TIMEDOUT) {
            if (static_cast<uint32_t>(got) == 0 ||
                static_cast<uint32_t>(got) == static_cast<uint32_t>(length)) {
                break;
            }
            resumed = true;
            err = CURLE_OK;
            SetOption(curl.get(), CURLOPT_RESUME_FROM_LARGE, resume, err);
            continue;
        }
        // 10.
        if (err != CURLE_OK) {
            break;
        }
        Curl()->EasyGetinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // After a resume the last response's length covers only the rest:
        // the whole transfer is what the attempts brought together.
        const curl_off_t size = (resumed && length >= 0) ? resume : length;
        curl.reset();
        global.reset();
        file.Close();
        if (size >= kMinPackageSize) {
            SetStat(kStatRunning);
            return 0;
        }
        SetStat(kStatTooSmall);
        WriteDownloadStat(false);
        LOG_AND_PRINT_NO_END(kMsgTooSmall);
        return FailureTail(2);
    }
    // 11.
    curl.reset();
    global.reset();
    SetStat(kStatFailed);
    file.Close();
    WriteDownloadStat();
    RunShellCommand(kCmdRemoveDownload);
    LOG_AND_PRINT_NO_END(kMsgPerformFailed, static_cast<int>(err));
    return FailureTail(4);
}
