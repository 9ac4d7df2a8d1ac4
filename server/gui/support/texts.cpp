/*
 * Holds the program's long texts as constants, written in the markdown that render_markdown draws.
 * The views point at string literals, which live as long as the program, so they can be passed on
 * without a copy. That view starts a new screen line at each line feed, so every paragraph has to
 * stay on one long source line and leave the wrapping to the window. The raw strings end only at
 * the closing mark with `md` in it, so quotes and brackets need no escapes.
 */
#include "gui/support/texts.hpp"

namespace zelvane::texts {

// Starts with its heading right after the opening bracket, so no blank line comes first. The
// numbers of the sections belong to the heading text: a line is tested for "#" before it is tested
// for a numbered item. Double stars give the strong style and the single stars around "as is" the
// weaker one. The text says what Accept and Decline do, so it has to change together with that
// behaviour.
const std::string_view agreement = R"md(# End User License Agreement

This End User License Agreement ("Agreement") is between you and the makers of Zelvane Engine. By pressing **Accept** you agree to be bound by its terms. If you do not agree, press **Decline** and the program closes.

## 1. Licence

You may install and use Zelvane Engine on computers you own or control to turn recordings of the Open Data Archive into spectrogram collections for your own study, teaching and research.

## 2. Restrictions

- You may not sell, rent or sublicense the program.
- You may not remove notices of authorship or licences.
- You may not use the program to disrupt the archive's or the maker's services.

## 3. Downloads and cloud use

The program downloads recordings from the archive and signs in anonymously to the maker's cloud account to read the download permission, to record collections and job progress and, when you allow it, to upload recent log lines after an error. Downloads may be paused or refused at any time to share the archive's capacity fairly.

## 4. Your data

Collections are written to the local data directories you choose. You are responsible for the disk space they take; the program stops a job when free space falls below the configured minimum.

## 5. No warranty

The program is provided *as is*, without warranty of any kind, express or implied, including the warranties of merchantability, fitness for a particular purpose and non-infringement.

## 6. Limitation of liability

In no event shall the makers be liable for any claim, damages or other liability arising from the use of the program, including lost data, lost time or a drive that fills up.

## 7. Open-source components

Parts of the program are open-source software under their own licences, listed under "Open Source Licenses" in the About window.

## 8. Contact

Questions about this Agreement: [support@zelvane.example](mailto:support@zelvane.example).
)md";

// The line feed at the very start makes an empty first line, but it adds no space because a
// heading follows it. The quick-start steps are numbered items, and each needs its digits, a point
// and a space at the start of the line. Headings with four marks are drawn in the same format as
// those with three. The "->" and "+" inside sentences stay plain text, since list marks count only
// at the start of a line.
const std::string_view help = R"md(
# Quick Start

1. Pick an object in the list on the left.
2. Ctrl+Click a file box on the time x frequency plot.
3. Press Start.

# Zelvane Engine

Zelvane Engine turns recordings of the Open Data Archive into spectrogram collections for Zelvane Explorer. A job can run for hours; it writes checkpoints, so a stopped job resumes where it was.

## ODA Targets

The archive's observation targets are listed on the left. The list comes from the archive list object, refreshed at start-up.

## Configuration

Tools -> View/Edit Configuration holds the settings: memory limit, minimum free disk space, the raw-data default and the local backends with their downloads, prep and public directories. Fast drives make jobs quicker.

## Creating Collections

Select files on the plot or in the file table; the three panels above the plot hold the job options, the system info and the status.

### Configuration Options

The options of the next job.

#### Frequency Resolution

The FFT size follows from the resolution; windows overlap by 50 %. Pick a resolution that suits the signals of interest.

#### Download Only

Downloads the files without processing them. Downloads can be stopped and started again.

#### Enable Raw Data processing

Also writes IQ files, which take much more storage.

#### Swap I/Q Input

Some recordings have their I and Q samples swapped.

#### Invert Channel Order

Some recordings have their channels in reverse order.

#### Limit Number of FFTs

A small number gives a quick look at the data.

#### Force Clean

Starts the collection from scratch; downloaded files stay.

### System Info

The estimated collection size, in red when it comes close to the free disk space.

### Status

The status lines of a job, one per stage, each with an icon for its state.

#### Abort

Request Stop ends the job at the next checkpoint; Force Exit ends the program at once. A stopped job resumes from its checkpoint when started again.

### Power Considerations

Keep the computer awake during long jobs.

#### for Windows

Set the power plan so that the computer never sleeps while plugged in.

#### for Ubuntu

Set Settings -> Power -> Automatic Suspend to off, and ignore the lid while on power.

)md";

// Addresses stand twice, as label and as target, because only the bracketed form becomes a link; a
// bare address would be drawn as plain text. Targets need their scheme in front, "mailto:" for the
// mail ones, or LinkOpener::acceptable refuses them. The blank lines between the entries are drawn
// as space.
const std::string_view contact = R"md(Support: [support@zelvane.example](mailto:support@zelvane.example)

General enquiries: [hello@zelvane.example](mailto:hello@zelvane.example)

Web: [https://zelvane.example](https://zelvane.example)
)md";

// The licence names in round brackets stay plain text, as a link needs "](" before its target.
// Each component is one bullet on one source line; a line broken in two would leave its second
// half outside the item's indent. The headings below the list name licences that the entries refer
// to, each with a link whose label is its own address.
const std::string_view credits = R"md(Zelvane Engine is built with these open-source components:

- Dear ImGui (MIT), Omar Cornut and contributors
- GLFW (zlib), Marcus Geelnard and Camilla Loewy
- FreeType (FreeType License), The FreeType Project
- OpenCV (Apache 2.0), OpenCV team
- libcurl (curl license), Daniel Stenberg and contributors
- OpenSSL (Apache 2.0), The OpenSSL Project
- BLAKE3 (CC0 1.0 or Apache 2.0), the BLAKE3 team
- FlatBuffers (Apache 2.0), Google
- yaml-cpp (MIT), Jesse Beder
- spdlog (MIT), Gabi Melman; fmt (MIT), Victor Zverovich
- cxxopts (MIT), Jarryd Beck
- nlohmann json (MIT), Niels Lohmann
- libuuid (BSD 3-Clause), util-linux
- Cousine (Apache 2.0), Google; Font Awesome Free 6.5.2 fonts (SIL OFL 1.1), Fonticons

# MIT

[https://opensource.org/license/mit](https://opensource.org/license/mit)

# Apache 2.0

[https://www.apache.org/licenses/LICENSE-2.0](https://www.apache.org/licenses/LICENSE-2.0)

# SIL OFL 1.1

[https://openfontlicense.org](https://openfontlicense.org)
)md";

}  // namespace zelvane::texts
