// A client of WebKit's WebDriver (WebKitWebDriver): sessions on a browser program the driver
// starts, scripts run in its page, real clicks and keys on its elements, and snapshots of
// the page. Failures throw, with the driver's own message.
#pragma once

#include "core/child.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvel::test {

class WebDriver {
public:
    // The driver on a free loopback port; nothing when the program is missing.
    static std::optional<WebDriver> start();

    // A session on `program` started with `arguments`, in the driver's environment.
    void open(const std::string & program, const std::vector<std::string> & arguments);
    // Ends the session (the driver ends its program if it is still running).
    void close();

    // The value a script returns, run as a function body with `arguments`.
    nlohmann::json run(const std::string & script, const nlohmann::json & arguments = nlohmann::json::array());
    // Whether the script's value becomes true within `seconds`.
    bool wait(const std::string & script, double seconds = 20);
    // The element a script returns (an exception when it returns none), as the driver names it.
    std::string element(const std::string & script);
    // A click at the element's centre, scrolled into view first.
    void click(const std::string & element);
    void double_click(const std::string & element);
    // Empties a field.
    void clear(const std::string & element);
    // Text typed into the element; WebDriver's key codes (\ue007 Enter) stand for keys.
    void type(const std::string & element, const std::string & text);
    // One key with modifiers held (\ue009 Control, \ue008 Shift), pressed on the focused element.
    void chord(const std::vector<std::string> & modifiers, const std::string & key);
    // The page as the web view draws it, a PNG under the build tree's tests/screenshots.
    std::filesystem::path snapshot(const std::string & name);

private:
    WebDriver(Child driver, std::string base) : driver_(std::move(driver)), base_(std::move(base)) {}
    nlohmann::json call(const std::string & method, const std::string & path, const nlohmann::json & body = nullptr);

    Child driver_;
    std::string base_;
    std::string session_;
};

}  // namespace orvel::test
