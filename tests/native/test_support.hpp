// Helpers shared by the native tests.
#pragma once

#include <stdexcept>
#include <string>

// Runs `call` and returns the message of the std::runtime_error it throws.
template <typename Call>
std::string runtime_error_of(Call call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}
