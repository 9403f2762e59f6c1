// Whether OpenCV's window functions can reach a display. Both GUI toolkits
// that OpenCV builds on Linux end the process (abort or exit) when none of
// their platforms can start, so imshow asks here first.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <sstream>
#include <vector>

#include "imageio/imageio.hpp"

namespace imageio {

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) parts.push_back(part);
    return parts;
}

// The GUI line of OpenCV's build information, e.g. "QT5" or "GTK3".
std::string gui_framework() {
    std::istringstream info(cv::getBuildInformation());
    for (std::string line; std::getline(info, line);) {
        const auto at = line.find("GUI:");
        if (at != std::string::npos) return line.substr(at + 4);
    }
    return "";
}

// Opens and closes a connection as the toolkit would, through libX11, which
// the toolkit has loaded already. Empty when it works.
std::string x11_problem() {
    const std::string display = env("DISPLAY");
    if (display.empty()) return "DISPLAY is not set";
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return "libX11 cannot be loaded";
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    auto open_display = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
    auto close_display = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
    std::string problem;
    if (open_display == nullptr || close_display == nullptr) {
        problem = "libX11 lacks XOpenDisplay";
    } else if (void* connection = open_display(display.c_str())) {
        close_display(connection);
    } else {
        problem = "cannot connect to X display \"" + display + "\"";
    }
    dlclose(x11);
    return problem;
}

// Connects to the compositor's socket the way libwayland-client finds it.
std::string wayland_problem() {
    if (!env("WAYLAND_SOCKET").empty()) return "";  // an inherited, already connected socket
    const std::string name = env("WAYLAND_DISPLAY").empty() ? "wayland-0" : env("WAYLAND_DISPLAY");
    std::string path = name;
    if (name[0] != '/') {
        const std::string runtime_dir = env("XDG_RUNTIME_DIR");
        if (runtime_dir.empty()) return "XDG_RUNTIME_DIR is not set for Wayland display \"" + name + "\"";
        path = runtime_dir + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return "Wayland socket path is too long: \"" + path + "\"";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "cannot create a socket for Wayland display \"" + name + "\"";
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected ? "" : "cannot connect to Wayland display \"" + name + "\"";
}

// Platforms the toolkit tries, in its order; it takes the first that starts.
std::vector<std::string> qt_platforms() {
    std::string spec = env("QT_QPA_PLATFORM");
    if (spec.empty()) spec = env("XDG_SESSION_TYPE") == "wayland" ? "wayland;xcb" : "xcb";
    std::vector<std::string> names;
    for (const std::string& entry : split(spec, ';')) names.push_back(entry.substr(0, entry.find(':')));
    return names;
}

std::vector<std::string> gtk_platforms() {
    const std::string spec = env("GDK_BACKEND");
    if (spec.empty() || spec == "*") return {"wayland", "xcb"};
    std::vector<std::string> names;
    for (const std::string& entry : split(spec, ','))
        if (entry == "*") {
            names.push_back("wayland");
            names.push_back("xcb");
        } else {
            names.push_back(entry == "x11" ? "xcb" : entry);
        }
    return names;
}

// Empty when the platform can start, else why not.
std::string platform_problem(const std::string& name) {
    if (name == "xcb") return x11_problem();
    if (name.rfind("wayland", 0) == 0) return wayland_problem();
    if (name == "offscreen" || name == "minimal" || name == "vnc") return "";  // need no display
    return "platform \"" + name + "\" cannot be checked";
}

}  // namespace

std::string display_problem() {
    const std::string framework = gui_framework();
    std::vector<std::string> platforms;
    if (framework.find("QT") != std::string::npos)
        platforms = qt_platforms();
    else if (framework.find("GTK") != std::string::npos)
        platforms = gtk_platforms();
    else
        platforms = {"xcb", "wayland"};

    std::string reasons;
    for (const std::string& platform : platforms) {
        const std::string problem = platform_problem(platform);
        if (problem.empty()) return "";
        if (!reasons.empty()) reasons += "; ";
        reasons += problem;
    }
    if (reasons.empty()) reasons = "no GUI platform is configured";
    return "no display can be reached: " + reasons;
}

}  // namespace imageio
