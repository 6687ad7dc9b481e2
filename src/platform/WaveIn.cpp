/*
 * Maps a wave result code to a fixed English sentence, one for each code defined in the header.
 */
#include "platform/WaveIn.h"

const char* waveResultText(WaveResult code) {
  switch (code) {
    case MMSYSERR_NOERROR: return "The command completed successfully.";
    case MMSYSERR_ERROR: return "An unspecified error occurred.";
    case MMSYSERR_BADDEVICEID: return "The specified device identifier is out of range.";
    case MMSYSERR_ALLOCATED: return "The specified resource is already allocated.";
    case MMSYSERR_INVALHANDLE: return "The specified device handle is invalid.";
    case MMSYSERR_NODRIVER: return "No device driver is present.";
    case MMSYSERR_NOMEM: return "Unable to allocate or lock memory.";
    case MMSYSERR_INVALPARAM: return "An invalid parameter was passed.";
    case WAVERR_BADFORMAT: return "The specified format is not supported.";
    case WAVERR_STILLPLAYING: return "Buffers are still in the queue.";
    case WAVERR_UNPREPARED: return "The buffer has not been prepared.";
    // Any other value, including backend-specific ones, gets this generic text.
    default: return "Unknown wave input error.";
  }
}
