#include "platform/linux/desktop/desktop_entry.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace orvantix::platform::desktop_entry {
namespace {

using Args = std::vector<std::string>;

TEST(DesktopExec, WritesWhatAReaderSplitsBackTheSameWay) {
    struct Case {
        Args argv;
        const char* line;  // as it stands after "Exec=" in the file
    };
    const Case cases[] = {
        {{"/usr/bin/pkexec", "/opt/orvantix/orvantix-vpn", "--minimized"},
         "/usr/bin/pkexec /opt/orvantix/orvantix-vpn --minimized"},
        {{"/p", "/opt/my app/orvantix-vpn"}, "/p \"/opt/my app/orvantix-vpn\""},
        {{"/p", ""}, "/p \"\""},
        {{"/p", "a\"b"}, "/p \"a\\\\\"b\""},
        {{"/p", "a\\b"}, "/p \"a\\\\\\\\b\""},
        {{"/p", "$HOME`x`"}, "/p \"\\\\$HOME\\\\`x\\\\`\""},
        {{"/p", "it's (here) #1 ~ <a>|b&c;d*?"}, "/p \"it's (here) #1 ~ <a>|b&c;d*?\""},
        {{"/p", "100%"}, "/p 100%%"},
        {{"/p", "a=b"}, "/p a=b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto line = exec_value(c.argv);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, c.line);
        EXPECT_EQ(parse_exec(*line), c.argv);
    }
}

TEST(DesktopExec, RefusesWhatCannotBeWrittenUnambiguously) {
    const Args cases[] = {
        {},
        {"", "x"},
        {"/bin/a=b", "x"},
        {"/p", "line\nbreak"},
        {"/p", "tab\there"},
        {"/p", "/opt/Программы/orvantix-vpn"},
        {"/p", "/opt/50% off/orvantix-vpn"},
    };
    for (const Args& argv : cases) {
        SCOPED_TRACE(::testing::PrintToString(argv));
        EXPECT_FALSE(exec_value(argv).has_value());
    }
}

TEST(DesktopExec, ReadsLinesOthersWrote) {
    struct Case {
        const char* line;
        Args argv;
    };
    const Case cases[] = {
        {"", {}},
        {"prog   a  b ", {"prog", "a", "b"}},
        {"prog\\sx", {"prog", "x"}},
        {"\"/opt/a b/prog\" \"\"", {"/opt/a b/prog", ""}},
        {"prog a=b 5%%", {"prog", "a=b", "5%"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_exec(c.line), c.argv);
    }
}

TEST(DesktopExec, MalformedLinesAreRefused) {
    const char* cases[] = {
        "prog \"open",       // quote never closed
        "prog a\"b\"",       // quotes not around the whole argument
        "prog \"a\"b",       //
        "prog $HOME",        // reserved characters outside quotes
        "prog a;b",          //
        "prog it's",         //
        "prog \"a$b\"",      // must be escaped inside quotes
        "prog \"a`b`\"",     //
        "prog \"a\\\\xb\"",  // an escape the quoting rules do not know
        "prog \\\"a\\\"",    // a string escape that does not exist
        "prog a\\",          // a lone backslash at the end
        "prog \\n",          // would be a control character
        "prog\ta",           // control character in the file
        "prog \xD0\x9F",     // not ASCII
        "prog %U",           // field codes are the launcher's
        "prog \"%%\"",       // field codes inside quotes are undefined
        "prog 5%",           //
        "a=b x",             // the program may not hold "="
        "\"\" x",            // nor be empty
    };
    for (const char* line : cases) {
        SCOPED_TRACE(line);
        EXPECT_THROW(parse_exec(line), InvalidValueError);
    }
}

TEST(DesktopEntryFile, FindsTheFirstKeyOfTheMainGroup) {
    const char* file =
        "# written by hand\n\n[Desktop Entry]\nName = x\nExec  =  prog one\nExec=prog two\n"
        "[Desktop Action more]\nExec=other\n";
    EXPECT_EQ(find_key(file, "Exec"), "prog one");
    EXPECT_EQ(find_key(file, "Name"), "x");
    EXPECT_EQ(find_key("[Desktop Entry]\nName=x\n[Other]\nExec=prog\n", "Exec"), std::nullopt);
    EXPECT_EQ(find_key("[Desktop Entry]", "Exec"), std::nullopt);

    const char* bad[] = {
        "",
        "Exec=prog\n[Desktop Entry]\n",
        "[Other]\n[Desktop Entry]\nExec=prog\n",
        "[Desktop Entry]\nnot a key\nExec=prog\n",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(find_key(text, "Exec"), InvalidValueError);
    }
}

TEST(DesktopEntryFile, EscapesValues) {
    EXPECT_EQ(escape_value("ORVANTIX VPN Autostart"), "ORVANTIX VPN Autostart");
    EXPECT_EQ(escape_value(" a\\b"), "\\sa\\\\b");
    EXPECT_EQ(escape_value("a\nb"), std::nullopt);
}

}  // namespace
}  // namespace orvantix::platform::desktop_entry
