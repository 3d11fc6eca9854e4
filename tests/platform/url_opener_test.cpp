#include "platform/url_opener.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace orvantix::platform {
namespace {

TEST(IsOpenableUrl, OnlyAbsoluteHttpsWithAHost) {
    struct Case {
        const char* url;
        bool openable;
    };
    const Case cases[] = {
        {"https://pay.example/confirm?id=5", true},
        {"https://pay.example", true},
        {"HTTPS://pay.example/", true},
        {"https://u:p@pay.example:8443/x#f", true},
        {"https://[2001:db8::1]:443/x", true},
        {"https://pay.example:/x", true},
        {"https://пример.рф/оплата", true},
        {"http://pay.example/confirm", false},
        {"file:///etc/passwd", false},
        {"/download/client.deb", false},
        {"download/client.deb", false},
        {"//pay.example/x", false},
        {"javascript:alert(1)", false},
        {"https:pay.example", false},
        {"https:///path", false},
        {"https://:443/", false},
        {"https://user@/x", false},
        {"https://[]/x", false},
        {"https://[::1/x", false},
        {"https://pay.example:44x/", false},
        {"https://pay.example/a b", false},
        {"https://pay.example/\n", false},
        {"https://pay.example/\x7f", false},
        {" https://pay.example/", false},
        // Unicode white space, controls and format characters, wherever they stand.
        {"https://pay.example/p\u2028X", false},       // line separator
        {"https://pay.example/p\u2029", false},        // paragraph separator
        {"https://pay.example/\xc2\x85", false},       // next line (a C1 control)
        {"https://pay.example/\u00a0x", false},        // no-break space
        {"https://pay.example/\u3000", false},         // ideographic space
        {"https://pay\u200b.example/", false},         // zero-width space (a format character)
        {"https://pay.example/\u202egpj.exe", false},  // right-to-left override
        {"https://pay.example/\u2066x\u2069", false},  // left-to-right isolate
        {"https://pay.example/\ufeff", false},         // byte order mark
        {"https://pay.example/\U000e0041", false},     // a tag character
        {"https://pay.example/\xc2", false},           // a cut UTF-8 sequence
        {"https://pay.example/\xed\xa0\x80", false},   // an encoded surrogate
        {"https://pay.example/\xff", false},
        {"https://pay.example/\u00e9\u2014\U0001f600", true},  // letters, dashes, pictographs
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
}

TEST(InvokingUid, PkexecFirstThenSudoNeverRoot) {
    struct Case {
        const char* pkexec;
        const char* sudo;
        std::optional<uid_t> uid;
    };
    const Case cases[] = {
        {"1000", nullptr, 1000},
        {nullptr, "1001", 1001},
        {"1000", "1001", 1000},
        {nullptr, nullptr, std::nullopt},
        {"0", "1000", std::nullopt},  // the variable that is set decides
        {"", nullptr, std::nullopt},
        {"abc", nullptr, std::nullopt},
        {"-1", nullptr, std::nullopt},
        {" 1000", nullptr, std::nullopt},
        {"1000x", nullptr, std::nullopt},
        {"4294967295", nullptr, std::nullopt},
        {"99999999999999999999999", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pkexec ? c.pkexec : "unset") + " / " +
                     (c.sudo ? c.sudo : "unset"));
        EXPECT_EQ(invoking_uid(c.pkexec, c.sudo), c.uid);
    }
}

// A stand-in for the desktop's opener that writes, into a FIFO the test reads, the number of
// its arguments, the first one, its uid and its HOME.
class FakeOpener {
  public:
    FakeOpener() {
        // Reachable by the user the opener may drop to.
        ::chmod(dir_.path().c_str(), 0755);
        ::mkfifo(fifo_.c_str(), 0666);
        ::chmod(fifo_.c_str(), 0666);
        {
            std::ofstream script(program_);
            script << "#!/bin/sh\nprintf '%s|%s|%s|%s' \"$#\" \"$1\" \"$(id -u)\" \"$HOME\" > "
                   << fifo_.string() << "\n";
        }
        ::chmod(program_.c_str(), 0755);
        // Opened before the opener runs, so that its write finds a reader.
        reader_ = UniqueFd(::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }

    const std::filesystem::path& program() const { return program_; }

    // What the opener wrote, once it has closed the FIFO; empty when nothing came in 60 s.
    std::string record() {
        std::string out;
        for (;;) {
            pollfd p{reader_.get(), POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0)
                return out;
            char buffer[512];
            const ssize_t n = ::read(reader_.get(), buffer, sizeof buffer);
            if (n == 0)
                return out;
            if (n > 0)
                out.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    testing::TempDir dir_;
    std::filesystem::path fifo_ = dir_.path() / "record";
    std::filesystem::path program_ = dir_.path() / "xdg-open";
    UniqueFd reader_;
};

// Characters a shell would act on travel as plain bytes of the one argument.
constexpr const char* kUrl = "https://pay.example/ok?a=1&b=$(id);c='d'`e`|f";

TEST(OpenUrl, RunsTheOpenerWithTheAddressAsItsOneArgument) {
    testing::ScopedEnv pkexec("PKEXEC_UID", "65534");
    testing::ScopedEnv sudo("SUDO_UID", std::nullopt);
    FakeOpener opener;
    ASSERT_TRUE(open_url(kUrl, opener.program()));
    // As root the opener runs as the invoking user, with that user's home.
    const uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
    const passwd* user = ::getpwuid(uid);
    ASSERT_NE(user, nullptr);
    const char* own_home = std::getenv("HOME");
    const std::string home = ::geteuid() == 0 ? user->pw_dir : own_home ? own_home : "";
    EXPECT_EQ(opener.record(), "1|" + std::string(kUrl) + "|" + std::to_string(uid) + "|" + home);
}

TEST(OpenUrl, RefusedAddressesAndRootWithoutADesktopUserAreNotOpened) {
    FakeOpener opener;
    EXPECT_FALSE(open_url("file:///etc/passwd", opener.program()));
    EXPECT_FALSE(open_url("http://pay.example/", opener.program()));
    EXPECT_FALSE(open_url("https://pay.example/", opener.program().parent_path() / "missing"));
    if (::geteuid() != 0)
        return;
    testing::ScopedEnv sudo("SUDO_UID", std::nullopt);
    {
        testing::ScopedEnv pkexec("PKEXEC_UID", std::nullopt);
        EXPECT_FALSE(open_url("https://pay.example/", opener.program()));
    }
    {
        testing::ScopedEnv pkexec("PKEXEC_UID", "0");
        EXPECT_FALSE(open_url("https://pay.example/", opener.program()));
    }
    {
        // A uid that names no user.
        testing::ScopedEnv pkexec("PKEXEC_UID", "4000000000");
        EXPECT_FALSE(open_url("https://pay.example/", opener.program()));
    }
}

}  // namespace
}  // namespace orvantix::platform
