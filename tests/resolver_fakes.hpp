// A whois fetch for App tests: records the addresses the worker asks for, in order, and answers
// from a table without any request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collectors/whois.hpp"

namespace lumacord::testing {

struct RecordedWhois {
    std::mutex lock;
    std::vector<std::string> asked;
    std::map<std::string, collectors::whois::WhoisInfo> answers;

    std::vector<std::string> addresses() {
        std::lock_guard guard(lock);
        return asked;
    }

    // A resolver that asks this table, with no pause between requests.
    static collectors::whois::WhoisResolver resolver(const std::shared_ptr<RecordedWhois>& self) {
        collectors::whois::WhoisOptions options;
        options.fetch = [self](const std::string& address) -> std::optional<collectors::whois::WhoisInfo> {
            std::lock_guard guard(self->lock);
            self->asked.push_back(address);
            auto it = self->answers.find(address);
            if (it == self->answers.end()) return std::nullopt;
            return it->second;
        };
        options.sleep = [](std::chrono::steady_clock::duration) {};
        return collectors::whois::WhoisResolver(std::move(options));
    }
};

}  // namespace lumacord::testing
