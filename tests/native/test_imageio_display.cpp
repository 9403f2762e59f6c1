// The display check that imshow makes before any window call, for the Qt
// platforms named by the environment.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <opencv2/core/utility.hpp>
#include <optional>
#include <string>

#include "imageio/imageio.hpp"

namespace {

// These are the variables the tests set or that a host session may already have set; SetUp clears
// them all so the host's display cannot leak into a test.
const char* const kVariables[] = {"DISPLAY",         "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_SESSION_TYPE",
                                  "QT_QPA_PLATFORM", "GDK_BACKEND",     "XDG_RUNTIME_DIR"};

// Looks for "QT" on the GUI: line of OpenCV's build summary; the substring runs from "GUI:" to the
// end of that line, so a QT elsewhere in the summary does not count.
bool built_with_qt() {
    const std::string info = cv::getBuildInformation();
    const auto gui = info.find("GUI:");
    return gui != std::string::npos && info.substr(gui, info.find('\n', gui) - gui).find("QT") != std::string::npos;
}

// Clears the display variables for one test and restores them afterwards.
class DisplayCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip comes before anything is saved, so saved_ stays empty and nothing is restored
        // afterwards.
        if (!built_with_qt()) GTEST_SKIP() << "OpenCV is not built with Qt";
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // nullopt records a variable that was not set, so TearDown unsets it again instead of
            // setting it to an empty string.
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // The defaults -1 and empty strings mark that listening_socket never ran, so only what it
        // created is released.
        if (listener_ >= 0) close(listener_);
        // The socket file is unlinked before rmdir, since rmdir fails on a directory that is not
        // empty.
        if (!socket_path_.empty()) unlink(socket_path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }

    // Overwrite 1 replaces any earlier value, so a test may set the same variable twice, as
    // ListeningWaylandSocketIsAccepted does.
    void set(const std::map<std::string, std::string>& variables) {
        for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
    }

    // A listening Unix socket standing in for a compositor; returns its directory.
    std::string listening_socket(const std::string& name) {
        // mkdtemp replaces the six X's in place, so the pattern must be a writable array, and its
        // result is copied into dir_.
        char pattern[] = "/tmp/quarnel-display-XXXXXX";
        dir_ = mkdtemp(pattern);
        socket_path_ = dir_ + "/" + name;
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // strncpy stops one byte short of sun_path, which address{} zeroed, so the path always
        // ends in a null byte.
        std::strncpy(address.sun_path, socket_path_.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Once bound and listening, the socket accepts a connection made to its path.
        EXPECT_EQ(listen(listener_, 4), 0);
        return dir_;
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
    int listener_ = -1;
    std::string socket_path_;
    std::string dir_;
};

const std::string kRefused = "no display can be reached: ";

TEST_F(DisplayCheck, NothingSet) { EXPECT_EQ(imageio::display_problem(), kRefused + "DISPLAY is not set"); }

TEST_F(DisplayCheck, X11SessionStillNeedsDisplay) {
    set({{"XDG_SESSION_TYPE", "x11"}});
    EXPECT_EQ(imageio::display_problem(), kRefused + "DISPLAY is not set");
}

TEST_F(DisplayCheck, PlatformsThatNeedNoDisplayAreAccepted) {
    // Each value is a ';'-separated list whose entries may carry options after ':'; a list that
    // names any platform needing no display is accepted, even after an unknown entry.
    for (const char* platform : {"offscreen", "minimal", "vnc", "bogus;minimal", "xcb:dpi=96;offscreen"}) {
        set({{"QT_QPA_PLATFORM", platform}});
        EXPECT_EQ(imageio::display_problem(), "") << platform;
    }
}

TEST_F(DisplayCheck, EveryPlatformOfTheListIsReported) {
    set({{"QT_QPA_PLATFORM", "eglfs;xcb"}});
    // The reasons from each entry are joined with "; " in list order: eglfs first, then xcb's
    // missing DISPLAY.
    EXPECT_EQ(imageio::display_problem(), kRefused + "platform \"eglfs\" cannot be checked; DISPLAY is not set");
}

TEST_F(DisplayCheck, WaylandSessionTriesWaylandThenX11) {
    set({{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "/nonexistent/socket"}});
    // A wayland session is tried as Wayland first and then as X11, and both reasons are reported.
    EXPECT_EQ(imageio::display_problem(),
              kRefused + "cannot connect to Wayland display \"/nonexistent/socket\"; DISPLAY is not set");
}

TEST_F(DisplayCheck, WaylandNeedsTheRuntimeDirectory) {
    set({{"QT_QPA_PLATFORM", "wayland"}});
    // With WAYLAND_DISPLAY unset, the name "wayland-0" is reported, and without XDG_RUNTIME_DIR it
    // cannot be looked up.
    EXPECT_EQ(imageio::display_problem(), kRefused + "XDG_RUNTIME_DIR is not set for Wayland display \"wayland-0\"");
}

TEST_F(DisplayCheck, ListeningWaylandSocketIsAccepted) {
    set({{"QT_QPA_PLATFORM", "wayland"},
         {"XDG_RUNTIME_DIR", listening_socket("wayland-3")},
         {"WAYLAND_DISPLAY", "wayland-3"}});
    EXPECT_EQ(imageio::display_problem(), "");
    set({{"WAYLAND_DISPLAY", "wayland-4"}});
    // Only the name changes: nothing listens as wayland-4 in the same directory, so the connection
    // fails.
    EXPECT_EQ(imageio::display_problem(), kRefused + "cannot connect to Wayland display \"wayland-4\"");
}

TEST_F(DisplayCheck, InheritedWaylandSocketIsAccepted) {
    set({{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_SOCKET", "9"}});
    // An inherited WAYLAND_SOCKET is accepted even with no runtime directory or display name set.
    EXPECT_EQ(imageio::display_problem(), "");
}

}  // namespace
