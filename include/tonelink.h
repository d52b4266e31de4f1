/*
 * tonelink.h - the C interface of the tonelink library.
 *
 * tonelink services a guitar multi-effects device over USB-MIDI and offers a
 * few device-independent tools (firmware checks, model conversion, WAV
 * normalisation, drum playback, LZO1X-1 compression). It is loaded into a
 * process whose user interface runs in a Dart VM and is called through FFI.
 *
 * Return codes
 *   0      success
 *   -1     failure, or a null/unknown handle where the function checks it
 *   -2     a firmware file that does not exist
 *   >= 0   a message id (sendMidiMessage), a length (compression tools),
 *          8840 (a started conversion: the size of the clone data record)
 *   No C++ exception ever crosses this interface.
 *
 * Asynchronous results
 *   Everything that happens after a call returns is posted to the device's
 *   Dart native port (registerSendPort) as an array of int32/int64 values;
 *   element 0 is the kind, element 1 the tag the host chose:
 *     kind 0  connection  {0, connectionTag, device, event (-1: gone)}
 *     kind 1  incoming    {1, incomingTag, device, address, bufferAddress, byteCount, command}
 *     kind 2  progress    {2, processTag, device, status, done, total, jobKind}
 *     kind 3  send result {3, sendResultTag, device, address, id, result (2 ok, 3 failed)}
 *   The buffer of a kind-1 message comes from malloc and belongs to the host,
 *   which may release it with free() once read.
 *
 * Threads and ticks
 *   Every function runs on the caller's thread and may be called from any
 *   thread at any time, also from several at once (isolates, callbacks).
 *   Posts come from the library's own threads too. In the
 *   host-driven build (Windows, Linux) the library starts no timers: the host
 *   calls timerCallback(device, 0) for the command queue,
 *   timerCallback(device, 2) for a firmware transfer and timerCallback(device, 9)
 *   to deliver the handed-over reports queued (up to 64 a call), about once per millisecond. In the
 *   library-timer build (macOS) JUCE timers on the main run loop do this.
 *
 * Ownership
 *   RKDevice handles are made by connectDevice and deleted by the library in
 *   disConnectDevice, or in checkDeviceConnecting once the device has gone.
 *   A handle is an opaque value, never a device's address, and is never given
 *   out twice while the process runs: a dead handle stays refused after new
 *   devices connect. Simulator handles behave the same.
 *   Texts returned by the library stay valid until the next call of the same
 *   function. Buffers passed in are copied before the call returns.
 */
#ifndef TONELINK_H
#define TONELINK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(TONELINK_BUILDING)
#    define TL_API __declspec(dllexport)
#  else
#    define TL_API
#  endif
#else
#  define TL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** A connected device. Opaque to the host; see Ownership above. */
typedef struct RKDevice RKDevice;

/* ======================================================================
 * Host bridge (bridge/)
 * ====================================================================== */

/** bridge: binds the Dart VM's dynamic-linking table; 0, or -1 if its major version is not 2. */
TL_API intptr_t InitDartApiDL(void* data);

/** bridge: sets the Dart native port that receives this device's messages. */
TL_API void registerSendPort(RKDevice* device, int64_t port);

/** bridge: calls callback(0, 1, 0, 1, 1) on the calling thread (a native-to-host call test). */
TL_API void executeCallback(void (*callback)(int32_t, int32_t, int32_t, int32_t, int32_t));

/** bridge: runs a timer step: id 0 the command queue, 2 the firmware transfer, 9 one message-loop pass (host-driven build). */
TL_API void timerCallback(RKDevice* device, int32_t timerId);

/* ======================================================================
 * Device link (device/)
 * ====================================================================== */

/** device: reports (during the call) the indexes of MIDI inputs whose name contains nameFilter (ISO 8859-1, case-sensitive; NULL = all). */
TL_API void scanInDevice(const char* nameFilter, void (*result)(const int32_t* indices, int32_t count));

/** device: reports (during the call) the indexes of MIDI outputs whose name contains nameFilter. */
TL_API void scanOutDevice(const char* nameFilter, void (*result)(const int32_t* indices, int32_t count));

/** device: opens an input/output pair by scan index; returns the handle, also when a port failed (then it never connects). */
TL_API RKDevice* connectDevice(int32_t inputIndex, int32_t outputIndex, const char* name, int64_t incomingTag,
                               int64_t connectionTag, int64_t sendResultTag);

/** device: true while both ports are present; otherwise posts kind 0 (-1), deletes the device and returns false. */
TL_API bool checkDeviceConnecting(RKDevice* device);

/** device: stops a conversion that reports to this device (or to none that is live), then deletes the device (the head message ends with kind 3, result 3). */
TL_API void disConnectDevice(RKDevice* device);

/** device: queues command/address/payload (low 8 bits of address and command); returns the message id, or -1 for a bad handle. */
TL_API int32_t sendMidiMessage(RKDevice* device, int32_t address, const uint8_t* data, int32_t length, int32_t command);

/** device: routes progress reports (kind 2) to the port with processTag; 0, or -1 for a bad handle. */
TL_API int32_t deviceProcessCallback(RKDevice* device, int64_t processTag);

/** device: flag 1 turns link compression on, any other value off; false for a bad handle. */
TL_API bool setDeviceCompress(RKDevice* device, int32_t flag);

/** device: on != 0 makes each write (command 0x11) queued from now on be read
 * back (command 0x20 to its address) after its last acknowledgement: it then
 * ends with result 2 only when the device answers with exactly the bytes
 * written, else 3; the read-back is not posted as kind 1. Without it, result 2
 * means every frame was acknowledged in order, which holds for answers up to
 * four answer waits late; with it, result 2 holds at any latency for
 * addresses the device reads back. Returns the previous setting (0 or 1), or
 * -1 for a bad handle. */
TL_API int32_t setDeviceVerifyWrites(RKDevice* device, int32_t on);

/** device: addresses whose queued messages are never replaced by newer ones (count <= 0 empties the list). */
TL_API void setNoFilterArray(RKDevice* device, const uint8_t* addresses, int32_t count);

/* ======================================================================
 * Firmware (firmware/)
 * ====================================================================== */

/** firmware: the image's version text ("V1.0.12", "B2.3.4"); "" when the file cannot be read. Library-owned, valid until the next call. */
TL_API const char* getVersionStringForFilePath(const char* path);

/** firmware: 0 when the image (mark, target name within the device's output port name, length) suits the device, else -1. */
TL_API int isRealFirmware(RKDevice* device, const char* path);

/** firmware: as isRealFirmware, checking the target name against deviceName (UTF-8); -1 for a null device. */
TL_API int isRealFirmwareWithDeviceName(RKDevice* device, const char* path, const char* deviceName);

/** firmware: starts writing the image to the device (progress as kind 2, job kind 2): 0 started, -1 busy (a
 * transfer runs: it keeps its own ending), an image isRealFirmware refuses for this device or one whose
 * sections lie outside it (nothing is sent), or a bad handle; -2 no such file. Status 0 (finished) means
 * every frame of every section was acknowledged in order. */
TL_API int deviceStartUpdate(RKDevice* device, const char* path);

/** firmware: boot-mode transfers are not supported; always -1. */
TL_API int deviceStartBoot(void);

/* ======================================================================
 * Simulated device (sim/): a device without hardware, for UI work and tests
 * ====================================================================== */

/** sim: a port pair named portName joins the port lists (after the system's); NULL if the name is empty or taken. */
TL_API void* simulatorCreate(const char* portName);

/** sim: the ports vanish (as if unplugged); a connected device's checkDeviceConnecting then returns false. */
TL_API void simulatorDestroy(void* sim);

/** sim: every Nth answer is dropped / refused (acknowledgements only) / corrupted; counts restart at each call; 0 = off. */
TL_API void simulatorSetFaults(void* sim, int32_t dropEveryNth, int32_t refuseEveryNth, int32_t corruptEveryNth);
/** sim: every answer goes out this many milliseconds after the frame it answers arrived (0, the default: at once), like a device under load. */
TL_API void simulatorSetLatency(void* sim, int32_t milliseconds);

/** sim: the body a read (any command but 0x11) of this address answers with. */
TL_API void simulatorSetRegister(void* sim, int32_t address, const uint8_t* data, int32_t length);

/** sim: copies the body last written to address by a completed 0x11 transfer; returns its length, -1 if none. */
TL_API int32_t simulatorGetRegister(void* sim, int32_t address, uint8_t* buffer, int32_t capacity);

/** sim: moves out the raw MIDI bytes received since the last call (SysEx messages back to back); returns the count.
 *  Only the newest 1,048,576 bytes are kept between calls: older bytes are dropped, so the first message may lack its start. */
TL_API int32_t simulatorTakeReceived(void* sim, uint8_t* buffer, int32_t capacity);

/** sim: sections of the last completed firmware update; -1 if no update has completed. */
TL_API int32_t simulatorFirmwareSectionCount(void* sim);

/** sim: copies section index's data bytes (without the 0x11 and id prefix), stores its id; returns its data length, -1 for a bad index. */
TL_API int32_t simulatorFirmwareSection(void* sim, int32_t index, int32_t* sectionId, uint8_t* buffer, int32_t capacity);

/* ======================================================================
 * Amp-model conversion (clone/)
 * Each export returns 8840 at once and runs the job on its family's worker
 * thread; a call while that family's job runs waits for it to end. Paths are
 * absolute UTF-8: a 44100 Hz test signal of at least 70 s, a writable path for
 * the model's response, the model file, and the record's file or buffer.
 * ====================================================================== */

/** clone: converts the model into an 8840-byte clone record file at cloPath; progress (2, block, blocks, 111), then (2, -1, -1, 111) and (3, 0, 0, 111) through the device's process callback. Every job that is not cancelled ends with exactly one ending: (3, 0, 0, 111) once the record is in the file, or (-1, 0, 0, 111) when the job failed (a model that does not load, a test signal that cannot be read, a refused fit, a record that could not be written; the reason is in the log). Disconnecting this device cancels: no record, no ending. */
TL_API int namConvertClo(void* device, const char* inputPath, const char* outputPath, const char* modelPath, const char* cloPath);

/** clone: as namConvertClo, copying the record into cloBuffer (8840 bytes, valid until the job ends). cloSizeOut is not written by this family. */
TL_API int namConvertCloData(void* device, const char* inputPath, const char* outputPath, const char* modelPath, void* cloBuffer, int* cloSizeOut);

/** clone: device-free conversion to a record file; reports nothing and cannot be cancelled (the file appears when done). A failed job makes no record file and leaves the one at cloPath as it was (the reason is in the log): this family has no channel for failures, so a host that must learn of them uses namConvertClo, or waits with a time limit. */
TL_API int appNamConvertClo(const char* inputPath, const char* outputPath, const char* modelPath, const char* cloPath);

/** clone: device-free conversion into cloBuffer; stores 8840 in *cloSizeOut (when not NULL) once the record is there. A failed job writes neither (the reason is in the log): *cloSizeOut keeps the value the host put there, so a host that must learn of failures uses namConvertCloData, or waits with a time limit. */
TL_API int appNamConvertCloData(const char* inputPath, const char* outputPath, const char* modelPath, void* cloBuffer, int* cloSizeOut);

/** clone: selects how conversion jobs started after the call fit the device's chain: 0 device-exact (the default), 1 matched (the device-exact fit refined against the model's response in the time domain; same record format, about 10 to 20 s more per job, and the device-exact record whenever the refinement does no better on held-out material). Returns the previous mode; -1 for an unknown mode, which changes nothing. */
TL_API int32_t setCloneFitMode(int32_t mode);

/* ======================================================================
 * Audio files (audiofile/)
 * ====================================================================== */

/** audiofile: converts a WAV file (UTF-8 path) to mono 24-bit 44100 Hz as "<cache>/44100.wav"; returns its path, or "" on failure. Library-owned. */
TL_API const char* getAppNormalWav(const char* path);

/** audiofile: as getAppNormalWav but to "<cache>/Temporary.wav", refusing sources that cannot be opened for writing; NULL on failure. */
TL_API const char* getNormalWav(const char* path);

/* ======================================================================
 * Drum machine (drum/)
 * One process-wide drum device plays patterns (Standard MIDI Files, format 0
 * or 1, ticks per quarter note) with a sampled kit on the default audio
 * output; without an output device it stays silent and behaves the same.
 * Paths are read byte for byte as ISO 8859-1. Before an init function has
 * run, the other functions do nothing (bool results false, getVelocity 100).
 * ====================================================================== */

/** drum: makes the drum device and loads the built-in kit (thirteen named WAV files) from folder; later calls do nothing. */
TL_API void initWithWaveDicPath(const char* folder);

/** drum: as initWithWaveDicPath with the kit that folder/"sounds.json" describes ({"wavs": [{"wavName", "note"}...]}). */
TL_API void initWithWaveDicPathJson(const char* folder);

/** drum: stops and loads the pattern at path (anything from the first '?' is dropped); true once a device exists, also when the file cannot be read (the previous pattern then stays). */
TL_API bool openMidiFilePath(const char* path);

/** drum: plays the pattern from its start at 120 bpm or the set tempo; it loops when the low-order byte of loop is 1. */
TL_API bool playDrum(int loop);

/** drum: stops and unloads the pattern (open one again before the next playDrum). */
TL_API bool pauseDrum(void);

/** drum: the same as pauseDrum. */
TL_API bool stopDrum(void);

/** drum: tempo in beats per minute, applied at once without losing the position; 0 or less is ignored. */
TL_API void setBpm(int bpm);

/** drum: scales the velocities of the notes still to come to velocity percent of the file's (0..99; other values are ignored). */
TL_API void setVelocity(int velocity);

/** drum: the current velocity scale in percent (100 until a value is accepted). */
TL_API int getVelocity(void);

/* ======================================================================
 * Compression (compress/)
 * ====================================================================== */

/** compress: LZO1X-1 compresses srcLen bytes into dst; returns the block length, or -1 if it would exceed 50000 bytes or an argument is bad. */
TL_API int toolStartCompress(const char* src, int srcLen, void* dst);

/** compress: decompresses an LZO1X block into dst (at most 50000 bytes); returns the length, or -1 for an invalid block. */
TL_API int toolStartDecompress(const char* src, int srcLen, void* dst);

#ifdef __cplusplus
}
#endif

#endif /* TONELINK_H */
