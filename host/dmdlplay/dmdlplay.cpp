// dmdlplay: plays "kobalund.mdl" from the current directory until a key is
// pressed. A failed load prints one of three messages; the exit status is 0.
#include "platform/audio/realtime_driver.h"
#include "platform/keyboard.h"
#include "platform/machine.h"
#include "player/player.h"

namespace {

constexpr char kModuleName[] = "kobalund.mdl";
constexpr char kSoundDeviceMessage[] = "Sounddevice conflict!\r\n$";
constexpr char kLoadMessage[] = "Error while loading!\r\n$";
constexpr char kMemoryMessage[] = "MEMORY CONFLICT:  E M S  is needed!\r\n$";

}  // namespace

int main() {
    // Ours from the start: the signals that end the program restore the terminal.
    platform::Keyboard::HandleSignals();
    platform::Machine machine;
    platform::Dos& dos = machine.dos();
    platform::audio::RealtimeDriver driver(machine);
    machine.SetExitHook([&driver] { driver.Stop(); });
    player::Player player(machine);

    // DOS gave the program all free memory; keep only its own image.
    (void)dos.Resize(dos.PspSegment(), player::kProgramParagraphs);
    // Time runs from here on, so the player's timer interrupt is served once installed.
    driver.Start();

    const player::PlayerError result = player.PlayerLoadFile(kModuleName);
    if (result != player::PlayerOk) {
        dos.PrintString(result == player::PlayerSoundDevice ? kSoundDeviceMessage
                        : result == player::PlayerLoadError ? kLoadMessage
                                                            : kMemoryMessage);
    } else {
        (void)player.PlayerStart();
        // The key stays in the input for the shell.
        while (!machine.keyboard().KeyAvailable()) {
        }
        (void)player.PlayerStop();
        (void)player.PlayerShutdown();
    }
    dos.Terminate(0);
}
