// Control-pipe bytes as a same-user client sends them: framed into lines, bounded, parsed,
// and every request's path and value applied to one running stream effect as the server
// applies them; after each input the effect processes a block, which must stay finite.
#include "ChainHarness.h"
#include "apo/control/ApoControlProtocol.h"
#include "apo/rtlog/ApoLog.h"
#include "common/JsonDepth.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

kavo::test::ChainHarness* harness = nullptr;
std::vector<float> voice, out;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    apoLogSetEnabled(false);
    harness = new kavo::test::ChainHarness;  // lives for the run
    harness->writeParams(kavo::test::chainParams(true, true));
    if (!harness->start(48000, 2)) std::abort();
    voice = kavo::test::voiceLike(48000, 480, 2);
    out.resize(voice.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using nlohmann::json;
    namespace proto = kavo::apo::protocol;
    proto::LineFramer framer;
    framer.feed(
        reinterpret_cast<const char*>(data), size,
        [](const std::string& line) {
            if (!kavo::jsonNestingWithin(line)) return;
            const json message = json::parse(line, nullptr, false, false);
            if (!message.is_object() || !message.contains("path") || !message["path"].is_string()) return;
            auto tokens = proto::normalizeApplyPath(proto::splitPath(message["path"].get<std::string>()));
            // A mic test records for seconds on a thread of its own; the recorder has its tests.
            if (tokens.empty() || (tokens[0].size() == 7 && strncasecmp(tokens[0].c_str(), "mictest", 7) == 0)) return;
            json value;
            if (const auto p = message.find("params"); p != message.end() && p->is_object() && p->contains("value"))
                value = (*p)["value"];
            else if (const auto v = message.find("value"); v != message.end())
                value = *v;
            else
                return;
            json applied;
            std::string error;
            try {
                harness->effect()->ApplyRealtimeParam(tokens, value, applied, error);
            } catch (const std::exception&) {
                // the server catches these too (line handling failed)
            }
        },
        [] {});
    harness->process(voice.data(), out.data());
    for (float x : out)
        if (!std::isfinite(x)) std::abort();
    return 0;
}
