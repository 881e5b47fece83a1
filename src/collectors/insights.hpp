// The AI insights engine: a worker that asks a local language-model server for a short analysis
// of the traffic snapshots it is handed.
//
// Placeholder until the engine is built: it exists while insights are enabled, and nothing more.
#pragma once

#include <string>
#include <utility>

namespace lumacord::collectors::insights {

class InsightsEngine {
public:
    InsightsEngine(std::string model, std::string endpoint) : model_(std::move(model)), endpoint_(std::move(endpoint)) {}
    InsightsEngine(const InsightsEngine&) = delete;
    InsightsEngine& operator=(const InsightsEngine&) = delete;

    const std::string& model() const { return model_; }
    const std::string& endpoint() const { return endpoint_; }

private:
    std::string model_;
    std::string endpoint_;
};

}  // namespace lumacord::collectors::insights
