// The receive side: zarl::core::ParseMessage, nanoseconds per message against libxml2
// reading the same text into a document (xmlReadMemory + xmlFreeDoc), with warm caches
// and with cold ones; with warm caches also against expat alone (a reused parser reset
// and run over the text with handlers that do nothing), tinyxml2 (XMLDocument::Parse into
// a reused document) and pugixml (xml_document::load_buffer into a reused document).

#include <expat.h>
#include <libxml/parser.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <zarl/core/Message.h>
#include <zarl/core/ZARLResponse.h>

#include "Common.h"
#include "Workload.h"

namespace zarl::bench {
namespace {

std::string ResponseText() {
    const RequestValues v;
    return core::ZARLResponse(v.subsystem, v.requestName, v.requester, v.sequenceNumber,
                              v.mountPoint, v.path, v.status, v.message, v.content)
        .str();
}

void ParseLib(const std::string& text) {
    core::Message message = core::ParseMessage(text);
    benchmark::DoNotOptimize(message);
}

void ParseXml(const std::string& text) {
    xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                       XML_PARSE_NONET);
    benchmark::DoNotOptimize(document);
    xmlFreeDoc(document);
}

void XMLCALL IgnoreStart(void* /*data*/, const XML_Char* /*name*/, const XML_Char** /*atts*/) {}
void XMLCALL IgnoreEnd(void* /*data*/, const XML_Char* /*name*/) {}

void ParseExpat(const std::string& text) {
    static const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(
        XML_ParserCreate("UTF-8"), &XML_ParserFree);
    XML_ParserReset(parser.get(), "UTF-8");
    XML_SetElementHandler(parser.get(), &IgnoreStart, &IgnoreEnd);
    const XML_Status status =
        XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    benchmark::DoNotOptimize(status);
}

void ParseTinyxml2(const std::string& text) {
    static tinyxml2::XMLDocument document;
    const tinyxml2::XMLError error = document.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(error);
}

void ParsePugixml(const std::string& text) {
    static pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_buffer(text.data(), text.size());
    benchmark::DoNotOptimize(result.status);
}

constexpr int kRounds = 201;
constexpr double kBlockSeconds = 0.0005;

// Warm: the parsers in alternating blocks of the same text.
void ParseWarm(benchmark::State& state) {
    const std::string text = ResponseText();
    const auto loop = [&text](void (*parse)(const std::string&)) {
        return [&text, parse](int n) {
            for (int i = 0; i < n; ++i) {
                parse(text);
            }
        };
    };
    std::vector<std::vector<double>> times;
    for (auto _ : state) {
        times = AlternateBlocks({loop(&ParseLib), loop(&ParseXml), loop(&ParseExpat),
                                 loop(&ParseTinyxml2), loop(&ParsePugixml)},
                                kRounds, kBlockSeconds);
    }
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.counters["lib_ns"] = Median(times[0]);
    state.counters["libxml2_ns"] = Median(times[1]);
    state.counters["ratio"] = MedianRatio(times[0], times[1]);
    const char* const others[] = {"expat", "tinyxml2", "pugixml"};
    for (std::size_t i = 0; i < std::size(others); ++i) {
        state.counters[std::string(others[i]) + "_ns"] = Median(times[i + 2]);
        state.counters["ratio_" + std::string(others[i])] = MedianRatio(times[0], times[i + 2]);
    }
}

// Cold: before each timed call a sweep through twice the last-level cache evicts the
// text, the parser's memory and its code, as for a listener woken by a datagram after
// other work. The two parsers alternate call by call.
constexpr int kColdSamples = 100;

void ParseCold(benchmark::State& state) {
    const std::string text = ResponseText();
    const long cache = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
    std::vector<char> sweep(2 * static_cast<std::size_t>(cache > 0 ? cache : 32L << 20));
    const auto coldCall = [&](void (*parse)(const std::string&)) {
        for (std::size_t i = 0; i < sweep.size(); i += 64) {
            ++sweep[i];
        }
        benchmark::ClobberMemory();
        const auto start = Clock::now();
        parse(text);
        return static_cast<double>(Nanoseconds(Clock::now() - start));
    };
    std::vector<double> lib, xml;
    for (auto _ : state) {
        for (int i = 0; i < kColdSamples; ++i) {
            lib.push_back(coldCall(&ParseLib));
            xml.push_back(coldCall(&ParseXml));
        }
    }
    state.counters["lib_ns"] = Median(lib);
    state.counters["libxml2_ns"] = Median(xml);
    state.counters["ratio"] = MedianRatio(lib, xml);
}

BENCHMARK(ParseWarm)->Name("parse/warm")->Apply(Once);
BENCHMARK(ParseCold)->Name("parse/cold")->Apply(Once);

}  // namespace
}  // namespace zarl::bench
