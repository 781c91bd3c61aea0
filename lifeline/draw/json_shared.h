// The JSON that the JSON Lines and the trace share.
#pragma once

#include "record/event.h"

#include <nlohmann/json.hpp>

namespace lifeline {

using Json = nlohmann::ordered_json;

// How a process ended: {code_key: N}, or {"signal": "SIGKILL", "core": false}.
inline Json ending_json(const Ending &end, const char *code_key)
{
    Json j;
    if (end.exited) {
        j[code_key] = end.code;
    } else {
        j["signal"] = signal_name(end.signal);
        j["core"] = end.core;
    }
    return j;
}

}  // namespace lifeline
