// Fuzz target for StringBuffer's receive protocol. The input is a script of
// operations with their operands: receives driven as a transport drives them
// (prepare(), at most size() bytes written to pointer(), update() with the
// count), with fuzzed capacities, counts and bytes, mixed with new buffers
// for receiving and for sending, copies, moves, new texts and stray update()
// calls. After every operation
// the buffer must hold what a simple model of it says.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "vantrel/stringbuffer.h"

namespace {

using Vantrel::StringBuffer;

// Capacities and texts up to four times the default capacity: large enough
// for every way a receive can end, small enough to keep the runs quick.
constexpr std::uint32_t LARGEST_CAPACITY = 4 * StringBuffer::DEFAULT_CAPACITY;

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "stringbuffer_fuzzer: %s\n", what);
    std::abort();
}

// Reads operands from the input; past its end every read gives zeros.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : next(data), end(data + size) {}

    bool done() const { return next == end; }
    std::uint8_t byte() { return next == end ? 0 : *next++; }
    // A number from 0 to limit.
    std::uint32_t upTo(std::uint32_t limit) {
        std::uint32_t value = 0;
        for (int i = 0; i < 3; ++i) value = value << 8 | byte();
        return value % (limit + 1);
    }
    // Up to `count` bytes, fewer if the input runs out.
    std::string bytes(std::size_t count) {
        count = std::min<std::size_t>(count, static_cast<std::size_t>(end - next));
        std::string taken(reinterpret_cast<const char*>(next), count);
        next += count;
        return taken;
    }

private:
    const std::uint8_t* next;
    const std::uint8_t* end;
};

// What the buffer must hold.
struct Model {
    std::string text;
    std::uint32_t capacity;
    bool receiving = false;  // between prepare() and update()
};

void check(StringBuffer& buffer, const Model& model) {
    const std::string& text = buffer;
    require(text == model.text, "the text differs from the model");
    require(buffer.size() == model.text.size() + 1, "size() is not the text's length plus one");
    const StringBuffer& sending = buffer;
    require(std::memcmp(sending.pointer(), text.c_str(), text.size() + 1) == 0,
            "the bytes to send are not the text and its zero");
    require((buffer.pointer() != nullptr) == model.receiving,
            "a receive area exists outside a receive");
}

void prepare(StringBuffer& buffer, Model& model) {
    buffer.prepare();
    model.text.resize(model.capacity - 1);
    model.receiving = true;
    check(buffer, model);
    const char* area = buffer.pointer();
    require(std::all_of(area, area + buffer.size(), [](char byte) { return byte == '\0'; }),
            "the receive area is not zero-filled to size()");
}

// Writes what a transport receives into the area and completes the receive.
void complete(StringBuffer& buffer, Model& model, Script& script) {
    const std::string received = script.bytes(script.upTo(buffer.size()));
    std::copy(received.begin(), received.end(), buffer.pointer());
    buffer.update(static_cast<unsigned int>(received.size()));
    model.text = received.substr(0, received.find('\0'));
    model.receiving = false;
}

void step(StringBuffer& buffer, Model& model, Script& script) {
    switch (script.byte() % 8) {
        case 0:  // a second prepare() gives a fresh area
            prepare(buffer, model);
            break;
        case 1:
            if (model.receiving) complete(buffer, model, script);
            break;
        case 2:  // a stray update changes nothing outside a receive
            if (!model.receiving) buffer.update(script.upTo(LARGEST_CAPACITY));
            break;
        case 3: {
            const std::uint32_t size = script.upTo(LARGEST_CAPACITY);
            buffer = StringBuffer(size);
            model = {std::string(std::max(size, 1u) - 1, '\0'), std::max(size, 1u)};
            break;
        }
        case 4: {  // a copy takes text and capacity, never the receive area
            StringBuffer copy(buffer);
            model.receiving = false;
            check(copy, model);
            buffer = copy;
            break;
        }
        case 5: {  // a move takes everything, a receive under way too
            StringBuffer moved(std::move(buffer));
            buffer = std::move(moved);
            break;
        }
        case 6:
            if (!model.receiving) {
                model.text = script.bytes(script.upTo(LARGEST_CAPACITY));
                static_cast<std::string&>(buffer) = model.text;
            }
            break;
        case 7:
            model = {script.bytes(script.upTo(LARGEST_CAPACITY)), StringBuffer::DEFAULT_CAPACITY};
            buffer = StringBuffer(model.text);
            break;
    }
    check(buffer, model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script(data, size);
    const std::uint32_t capacity = std::max(script.upTo(LARGEST_CAPACITY), 1u);
    StringBuffer buffer(capacity);
    Model model{std::string(capacity - 1, '\0'), capacity};
    check(buffer, model);
    while (!script.done()) step(buffer, model, script);
    return 0;
}
