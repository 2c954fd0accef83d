/*
 * Sends register writes through the machine's bus and checks the text that a capture keeps of
 * them, then checks the parser that reads such text back. A write selects the register at base +
 * 0x103 and then sends the data, after a voice select where a voice is meant. A line holds the
 * interrupts counted since the IRQ0 vector was last hooked, the voice or a dash, the register and
 * the value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine.h"
#include "tests/support/trace_capture.h"

namespace {

using platform::Machine;
using testsupport::TraceLine;

struct Trace : ::testing::Test {
    void Global(uint8_t reg, uint8_t value) {
        machine.bus().Out8(uint16_t(base + 0x103), reg);
        machine.bus().Out8(uint16_t(base + 0x105), value);
    }
    void Voice16(uint8_t voice, uint8_t reg, uint16_t value) {
        machine.bus().Out8(uint16_t(base + 0x102), voice);
        machine.bus().Out8(uint16_t(base + 0x103), reg);
        machine.bus().Out16(uint16_t(base + 0x104), value);
    }
    void Hook() {
        platform::FarPtr previous = machine.memory().ReadVector(8);
        // Makes one voice write per interrupt, so that the count shows in the trace, then goes on
        // to the handler that held the vector before.
        platform::FarPtr handler = machine.RegisterHandler([this, previous] {
            Voice16(3, 0x09, 0x7000);
            machine.CallFar(previous);
        });
        machine.memory().WriteVector(8, handler);
    }

    // The capture comes first because members are initialised in this order: the machine is built
    // from its configuration, and the base port is read from the machine.
    testsupport::TraceCapture trace;
    Machine machine{trace.Config()};
    uint16_t base = machine.Config().card.basePort;
};

TEST_F(Trace, OneLinePerRegisterWriteWithTheInterruptsSinceTheHook) {
    Global(0x4C, 0x07);
    machine.bus().In8(uint16_t(base + 0x105));      // reads are not traced
    machine.bus().Out8(uint16_t(base + 0x000), 1);  // nor Mix Control, which is no register
    Hook();
    machine.RunInterrupts(12);
    const std::string text = trace.Text();
    ASSERT_EQ(text.substr(0, 10), "0 - 4C 07\n");
    EXPECT_EQ(text.substr(text.size() - 13), "12 3 09 7000\n");

    std::vector<TraceLine> lines = trace.Lines();
    ASSERT_EQ(lines.size(), 13u);
    for (uint64_t i = 1; i <= 12; i++) EXPECT_EQ(lines[i], (TraceLine{i, 3, 0x09, 0x7000, 16}));
}

TEST_F(Trace, ANewHookRestartsTheCountBeforeTheNextInterrupt) {
    platform::FarPtr bios = machine.memory().ReadVector(8);
    Hook();
    machine.RunInterrupts(5);
    machine.memory().WriteVector(8, bios);
    Global(0x0E, 0xDF);
    Hook();
    Global(0x0E, 0xCD);
    std::vector<TraceLine> lines = trace.Lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[5], (TraceLine{5, -1, 0x0E, 0xDF, 8})) << "the count stays once the BIOS has IRQ0";
    EXPECT_EQ(lines[6], (TraceLine{0, -1, 0x0E, 0xCD, 8}));
}

TEST(TraceParse, LinesParseOnlyInTheTracesOwnFormat) {
    struct Case {
        const char* line;
        bool ok;
        TraceLine parsed;
    };
    const Case cases[] = {
        {"0 - 4C 07", true, {0, -1, 0x4C, 0x07, 8}},
        {"12 3 09 7000", true, {12, 3, 0x09, 0x7000, 16}},
        {"123456 31 0A 00FF", true, {123456, 31, 0x0A, 0x00FF, 16}},
        {"0 - 4c 07", false, {}},
        {"0 - 4C 7", false, {}},
        {"0 - 4C 007", false, {}},
        {"0 x 4C 07", false, {}},
        {"-1 - 4C 07", false, {}},
        {"0 - 4C 07 ", false, {}},
        {"0 - 4C", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = testsupport::ParseTraceLine(c.line);
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*parsed, c.parsed);
        }
    }
    // Three of the four lines are well formed but two come back: the result ends at the bad line.
    EXPECT_EQ(testsupport::ParseTrace("0 - 4C 07\n1 2 09 0000\nbad\n3 - 0E CD\n").size(), 2u);
}

}  // namespace
