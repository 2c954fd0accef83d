// The loader's note of why a load failed, beside the unchanged result code: one
// broken module or machine per cause, with the numbers the note carries.
#include <gtest/gtest.h>

#include <memory>

#include "player/module/load_report.h"
#include "tests/support/player_rig.h"
#include "tests/support/temp_file.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using modulewriter::Bytes;
using modulewriter::ModuleBuilder;
using modulewriter::SampleSpec;
using player::LoadFault;
using player::RecordFlaw;

constexpr uint32_t kFileEnd = 0xFFFFFFFF;  // stands for the module's own length

// One row of the table: the module and machine to load with, the result code, and the note
// expected beside it.
struct Case {
    // Also becomes the test's name, so it may hold only letters, digits and underscores and must
    // be unique.
    const char* name;
    Bytes module;
    player::PlayerError code;
    LoadFault fault;
    uint8_t chunk = player::kNoChunk;
    // Their meaning depends on the fault. For BadRecord, a is the record's place counted from 1, b
    // the flaw and c the offending value: 17 zones in the second instrument give 2, TooManyZones,
    // 17. For TrackTooLong they are the track, its length and the limit.
    uint32_t a = 0, b = 0, c = 0;
    platform::MachineConfig config{};
};
// GoogleTest finds this by argument lookup, so it must stay in the same namespace as Case. Without
// it a failure would dump the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds an 18-byte header followed by a two-byte zero track number per channel. With 33 channels
// that is 18 + 66 = 84 bytes, a complete record, so the refusal comes from the channel count and
// not from a list cut short.
Bytes PatternRecord(uint8_t channels, uint8_t lastRow = 63) {
    Bytes r(18, 0);
    r[0] = channels;
    r[1] = lastRow;
    for (int c = 0; c < channels; ++c) r.insert(r.end(), {0, 0});
    return r;
}
// A part written {2} is one byte of value 2, used as the count in front of the records, whereas
// Bytes(33, 0) in parentheses is 33 zero bytes.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Starts from the default machine and lets a row change one setting. A plain function pointer is
// enough because the lambdas capture nothing.
platform::MachineConfig Config(void (*change)(platform::MachineConfig&)) {
    platform::MachineConfig config;
    change(config);
    return config;
}

// The table is a local static, built on the first call and shared afterwards, so it does not
// depend on the order in which globals are set up. Two rows rest on arithmetic. Three patterns of
// 64 rows at 192 bytes need 36,864 bytes, and two EMS pages of 16 KB hold 32,768. In 128 KB of
// conventional memory 3,838 paragraphs are left, which is 61,408 bytes against the 131,072 asked
// for.
const std::vector<Case>& Cases() {
    using player::PlayerLoadError, player::PlayerMemory, player::PlayerSoundDevice;
    // The length is 262,144 bytes and is given without any data.
    const SampleSpec huge{.number = 2, .length = 0x40000};
    const SampleSpec small{.number = 1, .data = Bytes(1001, 7)};
    static const std::vector<Case> cases = {
        {"NotDmdl", ModuleBuilder(1).Signature("DMDX").Build(), PlayerLoadError, LoadFault::NotDmdl},
        {"ShorterThanTheSignature", {'D', 'M'}, PlayerLoadError, LoadFault::NotDmdl},
        {"VersionTwo", ModuleBuilder(2).Build(), PlayerLoadError, LoadFault::Version, player::kNoChunk, 2},
        {"SongHeaderCutShort", ModuleBuilder(1).Chunk("IN", 100, {1, 2, 3}).Build(), PlayerLoadError,
         LoadFault::ChunkCut, player::SlotIN, kFileEnd},
        {"PatternsWithoutTracks", ModuleBuilder(1).Patterns({{63, {}}}).Build(), PlayerLoadError,
         LoadFault::NoTracks, player::SlotTR},
        {"PatternCountZero", ModuleBuilder(1).Chunk("PA", {0}).Chunk("TR", {0, 0}).Build(), PlayerMemory,
         LoadFault::TooManyPatterns, player::SlotPA},
        {"PatternListEndsInARecord",
         ModuleBuilder(1).Chunk("PA", Join({{2}, PatternRecord(0)})).Chunk("TR", {0, 0}).Build(),
         PlayerLoadError, LoadFault::RecordsCut, player::SlotPA, 2, 2},
        {"PatternWith33Channels",
         ModuleBuilder(1).Chunk("PA", Join({{1}, PatternRecord(33)})).Chunk("TR", {0, 0}).Build(),
         PlayerLoadError, LoadFault::BadRecord, player::SlotPA, 1, uint32_t(RecordFlaw::TooManyChannels), 33},
        {"TrackLongerThanAllowed",
         ModuleBuilder(1).Patterns({{63, {1}}}).Chunk("TR", {1, 0, 0x01, 0x40}).Build(), PlayerLoadError,
         LoadFault::TrackTooLong, player::SlotTR, 1, 0x4001, 0x4000},
        {"TrackEndsInsideACell",
         ModuleBuilder(1)
             .Patterns({{63, {1}}})
             .Tracks({{0x03}, modulewriter::TrackCodes().Raw({0x07}).bytes})
             .Build(),
         PlayerLoadError, LoadFault::TrackCut, player::SlotTR, 2},
        {"TracksCutShort", ModuleBuilder(1).Patterns({{63, {1}}}).Chunk("TR", {1, 0, 9, 0, 0x03}).Build(),
         PlayerLoadError, LoadFault::ChunkCut, player::SlotTR, kFileEnd},
        {"InstrumentsLongerThan64KB", ModuleBuilder(1).Chunk("II", 0x10001, {}).Build(), PlayerLoadError,
         LoadFault::ChunkTooLong, player::SlotII, 0x10001},
        {"InstrumentNumberZero", ModuleBuilder(1).Instruments({{0, "x", {}}}).Build(), PlayerLoadError,
         LoadFault::BadRecord, player::SlotII, 1, uint32_t(RecordFlaw::NumberZero)},
        {"InstrumentWith17Zones",
         ModuleBuilder(1).Instruments({{1, "a", {}}, {2, "b", {}, 17}}).Append(Bytes(300, 0)).Build(),
         PlayerLoadError, LoadFault::BadRecord, player::SlotII, 2, uint32_t(RecordFlaw::TooManyZones), 17},
        {"EnvelopeSlot64", ModuleBuilder(1).VolumeEnvelopes({{64, {{0, 1}}}}).Build(), PlayerLoadError,
         LoadFault::BadRecord, player::SlotVE, 1, uint32_t(RecordFlaw::SlotTooHigh), 64},
        {"PanEnvelopesFewerThanCounted", ModuleBuilder(1).Chunk("PE", Join({{2}, Bytes(33, 0)})).Build(),
         PlayerLoadError, LoadFault::RecordsCut, player::SlotPE, 2, 2},
        {"SampleCountZeroWithRecords", ModuleBuilder(1).Chunk("IS", Join({{0}, Bytes(59, 1)})).Build(),
         PlayerLoadError, LoadFault::CountZero, player::SlotIS},
        {"SampleNumberZero", ModuleBuilder(1).Samples({{.number = 0, .data = Bytes(10, 1)}}).Build(),
         PlayerLoadError, LoadFault::BadRecord, player::SlotIS, 1, uint32_t(RecordFlaw::NumberZero)},
        {"SampleHeadersWithoutData", ModuleBuilder(1).SampleHeaders({small}).Build(), PlayerLoadError,
         LoadFault::NoSampleData, player::SlotSA},
        // Sample 1 takes 1002 bytes of bank 0; sample 2 fits no bank.
        {"CardMemoryFull", ModuleBuilder(1).Samples({small, huge}).Build(), PlayerMemory, LoadFault::CardFull,
         player::SlotSA, 2, 0x40000, 0x40000},
        {"PackedSampleCutShort",
         ModuleBuilder(1)
             .SampleHeaders({{.number = 3, .length = 1000, .flags = 0x04}})
             .Chunk("SA", {100, 0, 0, 0, 1, 2, 3, 4})
             .Build(),
         PlayerLoadError, LoadFault::SampleCut, player::SlotSA, 3},
        {"NoCard", ModuleBuilder(1).Build(), PlayerSoundDevice, LoadFault::NoCard, player::kNoChunk, 0, 0, 0,
         Config([](platform::MachineConfig& c) { c.cardPresent = false; })},
        {"NoExpandedMemory", ModuleBuilder(1).Build(), PlayerMemory, LoadFault::NoEms, player::kNoChunk, 0, 0,
         0, Config([](platform::MachineConfig& c) { c.emsPresent = false; })},
        {"ExpandedMemoryTooOld", ModuleBuilder(1).Build(), PlayerMemory, LoadFault::NoEms, player::kNoChunk,
         0, 0, 0, Config([](platform::MachineConfig& c) { c.emsVersion = 0x32; })},
        // Two pages hold 170 rows: two patterns of 64 fit, the third does not.
        {"ExpandedMemoryFull", ModuleBuilder(1).Patterns({{63, {}}, {63, {}}, {63, {}}}).Tracks({}).Build(),
         PlayerMemory, LoadFault::EmsFull, player::SlotPA, 3, 3 * 64 * 192, 0,
         Config([](platform::MachineConfig& c) { c.emsPages = 2; })},
        // 128 KB less the program's own block and the DOS kernel below it.
        {"NoRoomForTheWorkBlock", ModuleBuilder(1).Build(), PlayerMemory, LoadFault::WorkMemory,
         player::kNoChunk, 0x20000, (0x2000 - 0x0700 - 1 - 0x0A00 - 1) * 16, 0,
         Config([](platform::MachineConfig& c) { c.conventionalKb = 128; })},
        {"ReadRefused", ModuleBuilder(1).Song({}).Build(), PlayerLoadError, LoadFault::ReadFailed,
         player::SlotIN, 7, 0, 0, Config([](platform::MachineConfig& c) { c.faults.dosRead = 3; })},
    };
    return cases;
}

// Adds nothing to the base; it only ties the parameter type to the test's name.
class LoadReportTest : public ::testing::TestWithParam<Case> {};

TEST_P(LoadReportTest, NotesTheCauseBesideTheCode) {
    const Case& c = GetParam();
    testsupport::TempFile file(c.module);
    // The rig takes the row's machine, so a missing card or short memory is in place before the
    // player starts to load.
    testsupport::PlayerRig rig(c.config);
    // A wrong result code ends the test here, since the note would then belong to some other
    // outcome.
    ASSERT_EQ(rig.player.PlayerLoadFile(file.c_str()), c.code);
    const player::LoadReport& r = rig.player.module.loadReport;
    // The casts make a mismatch print as numbers; an eight-bit chunk value would otherwise print
    // as a character.
    EXPECT_EQ(int(r.fault), int(c.fault));
    EXPECT_EQ(int(r.chunk), int(c.chunk));
    // The row cannot name the size of the module it is itself building, so kFileEnd is replaced by
    // that size here. Only a is treated this way.
    EXPECT_EQ(r.a, c.a == kFileEnd ? uint32_t(c.module.size()) : c.a);
    EXPECT_EQ(r.b, c.b);
    // A third number of 0 in a row means it is not compared, while a and b are compared even when
    // 0.
    if (c.c != 0) {
        EXPECT_EQ(r.c, c.c);
    }
}

// GoogleTest would number the cases by default; the row's name makes a single cause easy to pick
// out and run.
INSTANTIATE_TEST_SUITE_P(Causes, LoadReportTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One player goes through a failed load and then a good one, with no shutdown between them: a
// failure leaves nothing that has to be shut down first.
TEST(LoadReport, MissingFileAndAGoodLoadAfterAFailure) {
    testsupport::PlayerRig rig;
    EXPECT_EQ(rig.player.PlayerLoadFile("/nonexistent/x.mdl"), player::PlayerLoadError);
    EXPECT_EQ(int(rig.player.module.loadReport.fault), int(LoadFault::CannotOpen));
    // Sample 2's header asks for 1000 bytes; the file holds 400 of them.
    testsupport::TempFile file(
        ModuleBuilder(1)
            .SampleHeaders(
                {{.number = 1, .data = Bytes(10, 1)}, {.number = 2, .data = Bytes(400, 2), .length = 1000}})
            .SampleBodies({{.number = 1, .data = Bytes(10, 1)}, {.number = 2, .data = Bytes(400, 2)}})
            .Build());
    // Sample data that runs out does not fail the load here, unlike the packed sample in the
    // PackedSampleCutShort row. The shortage is only noted.
    ASSERT_EQ(rig.player.PlayerLoadFile(file.c_str()), player::PlayerOk);
    const player::LoadReport& r = rig.player.module.loadReport;
    EXPECT_EQ(int(r.fault), int(LoadFault::None)) << "the earlier failure is forgotten";
    // The notes are kept per sample: entry 0 belongs to sample 1, which is complete, and entry 1
    // to sample 2, which lacks 1000 - 400 = 600 bytes.
    EXPECT_EQ(r.sampleBytesMissing[0], 0u);
    EXPECT_EQ(r.sampleBytesMissing[1], 600u);
    EXPECT_TRUE(rig.player.PlayerShutdown());
}

}  // namespace
