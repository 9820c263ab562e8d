// A comma-separated list of numbers from the command line, such as "1,8".
#pragma once

#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace orvel::bench {

template <typename T>
std::vector<T> numbers(const char * list) {
    std::vector<T> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        if constexpr (std::is_integral_v<T>)
            out.push_back(static_cast<T>(std::stoi(item)));
        else
            out.push_back(static_cast<T>(std::stod(item)));
    }
    return out;
}

}  // namespace orvel::bench
