// The analog-input firmware model, one of the models the product table
// (kelsim/products.h) names:
//   - bulk A/D boards (16 to 160 multiplexed channels): the configuration
//     block (IN 0xD2, OUT 0xBE, both wValue 0, wIndex 0 and the block's
//     length), the arm request (OUT 0xBC with the sample count in
//     wValue:wIndex and the 4 data bytes 05 00 00 00), the software start
//     (OUT 0xBF, wValue 0, no data; wIndex names a channel) and the counts on
//     bulk pipe 0x86;
//   - their continuous acquisition: started by OUT 0xBC (wValue 0, wIndex 0,
//     data 07 00 00 01) or, paced by the counters, by OUT 0xC5 (wValue and
//     wIndex the two divisors, no data); stopped by OUT 0xBC (wValue 0,
//     wIndex 0, data 02 00 02 00); IN 0xBC (wValue 0, wIndex 0, 4 bytes)
//     answers the bytes still queued on pipe 0x86, 32-bit little-endian;
//   - the digital-stream board: its two range bytes as the block, and 8-byte
//     frames (AD0, AD1, two words of digital inputs) on pipe 0x86 from the
//     frame start (OUT 0xBC, wValue 3, wIndex 0, no data) to the end request
//     or the frame stop (OUT 0xBC, wValue 0x10, wIndex 0, no data);
//   - boards with immediate inputs: IN 0xBF (wValue 0, wIndex 0, 2 bytes an
//     input) answers one count per input;
//   - the calibration tables of the bulk A/D boards: the support query (IN
//     0xBA, wValue 0, wIndex 0, 1 byte) answers 0xBB; table words arrive on
//     bulk pipe 0x02 and the commit (OUT 0xBB, wValue the first word, wIndex
//     the word count, no data) stores them;
//   - the fast mode of the bulk A/D boards: OUT 0xD4, wValue 0x1E, wIndex 0,
//     one data byte, 1 on and 0 off.
// The end request is OUT 0xBC with wValue 0, wIndex 0 and no data. As
// firmware does, the model stalls a request whose fixed fields differ.
//
// Counts come from the board's channel sources (BoardConfig::channels; a
// channel without one sees 0 V), converted by the range code of the channel's
// group as the library converts them back (and then through the board's
// calibration table), so a constant of 2.5 V reads back as 2.5 V within one
// count. The `count` source gives the conversion's index in its acquisition
// (modulo 65536), so lost or misordered data shows.
//
// Where the library leaves the firmware open, the model does the simplest
// consistent thing:
//   - a fresh block scans channels 0-15, range code 0 (0-10 V), every other
//     byte 0;
//   - conversions follow the block: for each channel from the start channel
//     to the end channel, oversample + 1 conversions in a row, over and over
//     until the armed count is delivered; one conversion takes 1 us of the
//     board's clock, which drives the sine and ramp sources;
//   - conversions are made as the reads ask for them, written a block at a
//     time straight into the read's buffer; an arm's first 1024 are queued
//     at its start, so a read already waiting for it wakes;
//   - the continuous acquisition converts without end, whatever the pacing;
//     its stop queues 1024 conversions more (the residual the board then
//     reports) and ends it; counts still queued stay readable;
//   - an armed acquisition waits for a start when byte 17 asks for a scan
//     (bit 2) without counter pacing (bit 0): the software start, or the
//     external start when bit 1 is set. Any other mode starts at the arm,
//     save the fast mode's scans below;
//   - the external start is an edge the test fires (FireExternalStart); the
//     board remembers it until an acquisition that waits for it is armed;
//   - calibration mode (byte 16) bit 0 switches every channel to the
//     calibration source: ground (0 V), or with bit 1 the reference at its
//     nominal 9.9339 V (65102.80704 counts in the 0-10 V range, the count a
//     board without a stored reference word is calibrated against). A test
//     may give either an offset and a noise (SetCalInputs): the noise adds
//     and subtracts its amplitude on alternate conversions, so an even
//     number of them averages to the offset alone;
//   - the board holds a bipolar and a unipolar table, both the identity at
//     power-up. Every conversion goes through the table of its range code's
//     bipolar bit. A commit fills the table that byte 16 selects (bit 2 set:
//     bipolar) with the words that came since the last commit, at most
//     wIndex of them, from wValue on;
//   - channel groups past the sixteen range bytes (channels 128-159 of the
//     160-channel boards) take the last range byte;
//   - in fast mode a counter-paced scan (byte 17 bits 0 and 2) waits, once
//     armed, for counter 2 of the board's first counter block to be given
//     mode 1 (a control word through OUT 0x21); outside fast mode it starts
//     at the arm, from a clock the caller runs;
//   - the end request (OUT 0xBC, wValue 0, no data) stops the acquisition;
//     counts already queued stay readable.
//
// Time (the board's Pacing, BoardConfig::pacing): as fast as read, the
// model makes conversions when a read asks for them, as described above. A
// board that keeps time makes them in real time from the acquisition's
// start (an armed one's begin) at its rate, conversions a second:
//   - Fixed: the rate the board was given;
//   - Clock: the rate the acquisition was started at. The counter-paced
//     start (0xC5) ticks at the root clock (AdcParams::rootClock) divided
//     by wValue × wIndex (counter 1's divisor, then counter 2's); a start
//     whose block paces it by the counters (byte 17 bit 0) ticks at the
//     output of counters 1 and 2 of the first block (mode 2 and mode 3,
//     both loaded: the root clock divided by both counts; stopped while
//     either waits for its count), followed as it changes; each tick makes
//     one conversion, or a whole scan when byte 17 bit 2 is set. Any other
//     start converts at the board's own 1 us a conversion.
// A read then waits until the board has made every conversion it asks for
// (an armed acquisition's last read: the conversions left), or until it
// ends otherwise (abort, cancel, unplug, its time-out). A read that ends
// otherwise brings the whole 512-byte packets the board had made for it,
// reported with its end. Between reads the board
// holds what it made in a FIFO of 16384 conversions; a read that begins
// after it overran finds the newest 16384, and the older ones are lost. The
// stop of the continuous acquisition queues what the FIFO holds (the
// residual the board reports).
// The digital-stream board that keeps time makes its frames from the frame
// start at its rate, frames a second: Fixed, the rate it was given; Clock,
// its root clock (AdcParams::rootClock, 1 MHz). A read waits until the board
// has made the whole frames it asks for, or brings the whole packets made
// if it ends otherwise, as above; the FIFO holds 4096 frames (32 KiB). The
// frame stop queues what the FIFO holds; the end request drops it.
#pragma once
#include <cstdint>
#include <vector>

#include "kelsim/usb.h"

namespace kelsim {

// The model's parameters, from the product table.
struct AdcParams {
  uint32_t configBytes = 0;  // 0: no configuration block (immediate inputs only)
  uint32_t muxChannels = 0;
  uint8_t rangeShift = 0;
  uint32_t immediateInputs = 0;
  bool frames = false;  // the digital-stream board
  double rootClock = 10e6;  // Hz: the clock of the first counter block
};

// What the calibration inputs add to their nominal volts.
struct CalInputs {
  double groundOffset = 0.0;
  double groundNoise = 0.0;  // amplitude, volts
  double referenceOffset = 0.0;
  double referenceNoise = 0.0;
};

// Adds the analog-input firmware to a board.
KELSIM_API void AddAdcModel(UsbBoard& board, const AdcParams& params);

// Fires the board's external start input. False when the board has no
// analog-input model.
KELSIM_API bool FireExternalStart(UsbBoard& board);

// What analog input `channel` sees from now on, in place of the source the
// board was plugged with. False when the board has no analog-input model.
KELSIM_API bool SetChannelSource(UsbBoard& board, uint32_t channel, const SignalSource& source);
// True while the board's fast mode is on; false when off or without an
// analog-input model.
KELSIM_API bool FastMode(UsbBoard& board);

// Gives the board's ground and reference inputs an offset and a noise.
// False when the board has no analog-input model.
KELSIM_API bool SetCalInputs(UsbBoard& board, const CalInputs& inputs);

// Conversions a board that keeps time has made and not yet sent; 0 for a
// board without an analog-input model or one that converts as it is read.
KELSIM_API uint64_t HeldSamples(UsbBoard& board);

// Conversions a board that keeps time has lost since power-up because its
// FIFO was full (the reads fell behind its rate); 0 for a board without an
// analog-input model.
KELSIM_API uint64_t LostSamples(UsbBoard& board);

// The board's bipolar or unipolar calibration table (65536 entries); empty
// when the board has no analog-input model.
KELSIM_API std::vector<uint16_t> CalTable(UsbBoard& board, bool bipolar);

}  // namespace kelsim
