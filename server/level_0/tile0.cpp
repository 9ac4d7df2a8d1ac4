#include "level_0/tile0.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "config/logger_registry.hpp"

namespace zelvane {

int time_placement(double c, double d, std::int64_t currentTimeIndex, spdlog::logger& logger) {
    const double tc = std::trunc(c);
    const auto current = static_cast<double>(currentTimeIndex);
    if (current < tc) {
        if (c - tc < 1e-5) {
            if (log_enabled(logger, spdlog::level::debug)) {
                logger.debug("Spectrum belongs in next time grid position. Return early");
            }
            return placement::next_time;
        }
        logger.error("Spectrum too late");
        return placement::too_late;
    }
    if (std::trunc(d) < current) {
        logger.error("Spectrum too early");
        return placement::too_early;
    }
    return placement::drawn;
}

namespace {

// The inverse of a 2 x 3 forward transform, computed exactly as cv::warpAffine does it for a
// forward matrix, so that a warp with this inverse (WARP_INVERSE_MAP) gives the same pixels.
void invert_like_warp(const double* f, double* m) {
    for (int i = 0; i < 6; ++i) m[i] = f[i];
    double d = m[0] * m[4] - m[1] * m[3];
    d = d != 0 ? 1. / d : 0;
    const double a11 = m[4] * d;
    const double a22 = m[0] * d;
    m[0] = a11;
    m[1] *= -d;
    m[3] *= -d;
    m[4] = a22;
    const double b1 = -m[0] * m[2] - m[1] * m[5];
    const double b2 = -m[3] * m[2] - m[4] * m[5];
    m[2] = b1;
    m[5] = b2;
}

void add_into(cv::Mat& acc, const cv::Mat& part) { cv::add(acc, part, acc); }

// The library's bilinear remap (fixed-point positions, constant border 0) added to acc, for maps
// whose column positions are all whole source columns, as it computes it: per pixel the four taps
// times their weights summed in the library's order, a tap outside the source reading 0. With a
// whole column the taps to the right weigh 0 (and still take part: a NaN or infinity there gives
// what the library gives); the row weights are those of its table, 1 - k/32 and k/32. The row of
// the sum is added to acc as the library adds (saturating for 8-bit images).
// The sums as written, never fused into multiply-adds (the library's are not).
#if defined(__clang__)
#define ZEL_SUMS_AS_WRITTEN _Pragma("clang fp contract(off)")
#else
#define ZEL_SUMS_AS_WRITTEN
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
template <typename T>
void remap_whole_columns_add(const cv::Mat& src, const std::vector<int>& sxOf, const std::vector<int>& ysOf,
                             const std::vector<int>& fyOf, int first, cv::Mat& acc) {
    ZEL_SUMS_AS_WRITTEN
    constexpr int kInterBits = 5;
    constexpr int kInterTab = 1 << kInterBits;
    constexpr int kCoefBits = 15;
    const int srcRows = src.rows;
    const int srcCols = src.cols;
    const int cols = acc.cols;
    // Source columns one after another (one bin a pixel): the pixels whose four taps all lie in
    // the source's columns, [inFirst, inEnd), are summed in one plain loop over the rows.
    const int off = cols > 0 ? sxOf[0] : 0;
    bool contiguous = true;
    for (int x = 0; contiguous && x < cols; ++x) contiguous = sxOf[static_cast<std::size_t>(x)] == off + x;
    const int inFirst = contiguous ? std::clamp(-off, 0, cols) : cols;
    const int inEnd = contiguous ? std::clamp(srcCols - 1 - off, inFirst, cols) : cols;
    thread_local std::vector<T> zeros;
    zeros.assign(static_cast<std::size_t>(srcCols) + 1, T(0));
    for (int v = first; v < first + static_cast<int>(ysOf.size()); ++v) {
        const int sy = ysOf[static_cast<std::size_t>(v - first)];
        const int fy = fyOf[static_cast<std::size_t>(v - first)];
        // Rows wholly outside the source warp to 0 (the library's constant border), which changes
        // no sum (a tile's sums start at +0 and never become -0, as the rows outside the band).
        if (sy >= srcRows || sy + 1 < 0) continue;
        // A tap row outside the source reads 0.
        const T* r0 = sy >= 0 ? src.ptr<T>(sy) : zeros.data();
        const T* r1 = sy + 1 < srcRows ? src.ptr<T>(sy + 1) : zeros.data();
        const auto tap = [&](const T* row, int sx) -> T { return sx >= 0 && sx < srcCols ? row[sx] : T(0); };
        T* a = acc.ptr<T>(v);
        if constexpr (std::is_same_v<T, float>) {
            const float w0 = 1.f - static_cast<float>(fy) * (1.f / kInterTab);
            const float w2 = static_cast<float>(fy) * (1.f / kInterTab);
            const float w1 = w0 * 0.f;
            const float w3 = w2 * 0.f;
            const auto edge = [&](int x) {
                const int sx = sxOf[static_cast<std::size_t>(x)];
                float d = 0.f;
                if (!(sx >= srcCols || sx + 1 < 0))
                    d = tap(r0, sx) * w0 + tap(r0, sx + 1) * w1 + tap(r1, sx) * w2 + tap(r1, sx + 1) * w3;
                a[x] = a[x] + d;
            };
            for (int x = 0; x < inFirst; ++x) edge(x);
            if (inEnd > inFirst) {
                const float* p0 = r0 + (inFirst + off);
                const float* p1 = r1 + (inFirst + off);
                float* q = a + inFirst;
                for (int k = 0; k < inEnd - inFirst; ++k)
                    q[k] = q[k] + (p0[k] * w0 + p0[k + 1] * w1 + p1[k] * w2 + p1[k + 1] * w3);
            }
            for (int x = inEnd; x < cols; ++x) edge(x);
        } else {
            const int w0 = (kInterTab - fy) * (1 << (kCoefBits - kInterBits));
            const int w2 = fy * (1 << (kCoefBits - kInterBits));
            const auto edge = [&](int x) {
                const int sx = sxOf[static_cast<std::size_t>(x)];
                int d = 0;
                if (!(sx >= srcCols || sx + 1 < 0))
                    d = (tap(r0, sx) * w0 + tap(r1, sx) * w2 + (1 << (kCoefBits - 1))) >> kCoefBits;
                a[x] = cv::saturate_cast<T>(static_cast<int>(a[x]) + static_cast<int>(cv::saturate_cast<T>(d)));
            };
            for (int x = 0; x < inFirst; ++x) edge(x);
            if (inEnd > inFirst) {
                const T* p0 = r0 + (inFirst + off);
                const T* p1 = r1 + (inFirst + off);
                T* q = a + inFirst;
                for (int k = 0; k < inEnd - inFirst; ++k) {
                    // At most 255: the weights sum to 1 << kCoefBits.
                    const int d = (p0[k] * w0 + p1[k] * w2 + (1 << (kCoefBits - 1))) >> kCoefBits;
                    const int sum = q[k] + d;
                    q[k] = static_cast<T>(sum > 255 ? 255 : sum);
                }
            }
            for (int x = inEnd; x < cols; ++x) edge(x);
        }
    }
}
#if !defined(__clang__)
#pragma GCC pop_options
#endif
#undef ZEL_SUMS_AS_WRITTEN

}  // namespace

void warp_add_full(const cv::Mat& src, const cv::Mat& transform, cv::Mat& scratch, cv::Mat& acc) {
    scratch.create(acc.size(), acc.type());
    if (src.empty()) {
        scratch.setTo(0);
        return;
    }
    cv::warpAffine(src, scratch, transform, acc.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    add_into(acc, scratch);
}

namespace {

// The destination rows [first, end) of a warp into `rows` rows that warp_add_rows works on for a
// source of srcRows rows, from the inverse transform; whole is set where it warps the whole tile.
std::pair<int, int> band_of(const double* inv, int srcRows, int rows, bool& whole) {
    whole = false;
    // Source row y of destination row v is inv[4]*v + inv[5] (no shear). The warp rounds source
    // positions to 1/32 pixel, and its bilinear taps at floor(y) and floor(y)+1 reach the source
    // only for y in (-1, src.rows); one destination row of margin on each side covers the rounding.
    const bool separable = inv[3] == 0 && inv[1] == 0 && inv[4] > 0 && std::isfinite(inv[4]) && std::isfinite(inv[5]);
    int first = 0;
    int end = rows;
    if (separable) {
        const double reach = 1.0 + 1.0 / 16;
        const double lo = (-reach - inv[5]) / inv[4];
        const double hi = (static_cast<double>(srcRows) - 1.0 + reach - inv[5]) / inv[4];
        const double flo = std::floor(lo) - 1.0;
        const double fhi = std::ceil(hi) + 2.0;
        first = flo <= 0 ? 0 : (flo >= rows ? rows : static_cast<int>(flo));
        end = fhi <= 0 ? 0 : (fhi >= rows ? rows : static_cast<int>(fhi));
        if (end <= first) return {first, first};
    }
    if (!separable || (end - first) * 2 > rows) {
        whole = true;
        return {0, rows};
    }
    return {first, end};
}

}  // namespace

std::pair<int, int> warp_rows_reached(int srcRows, const cv::Mat& transform, int rows) {
    if (srcRows <= 0 || rows <= 0) return {0, 0};
    CV_Assert(transform.rows == 2 && transform.cols == 3 && transform.type() == CV_64F && transform.isContinuous());
    double inv[6];
    invert_like_warp(transform.ptr<double>(), inv);
    bool whole = false;
    return band_of(inv, srcRows, rows, whole);
}

std::pair<int, int> warp_add_rows(const cv::Mat& src, const cv::Mat& transform, cv::Mat& scratch, cv::Mat& acc) {
    thread_local std::vector<int> xq;
    thread_local int xqCols = -1;
    thread_local double xqScale = 0;
    thread_local double xqShift = 0;
    thread_local cv::Mat mapXY;
    thread_local cv::Mat mapA;
    if (src.empty() || acc.empty()) return {0, 0};
    CV_Assert(transform.rows == 2 && transform.cols == 3 && transform.type() == CV_64F && transform.isContinuous());
    double inv[6];
    invert_like_warp(transform.ptr<double>(), inv);
    const int rows = acc.rows;
    bool whole = false;
    const auto [first, end] = band_of(inv, src.rows, rows, whole);
    if (!whole && end <= first) return {first, first};
    if (whole) {
        scratch.create(acc.size(), acc.type());
        cv::warpAffine(src, scratch, transform, acc.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        add_into(acc, scratch);
        return {0, rows};
    }
    // The band in one remap, with the fixed-point source positions that the whole-tile warp
    // computes for these rows (1/1024 pixel, rounded, then cut to 1/32), so that every pixel is
    // the same. Without shear the column part of a position is the same on every row and the row
    // part the same along a row.
    constexpr int kAbBits = 10;
    constexpr int kAbScale = 1 << kAbBits;
    constexpr int kInterBits = 5;
    constexpr int kInterTab = 1 << kInterBits;
    constexpr int kRoundDelta = kAbScale / kInterTab / 2;
    const int cols = acc.cols;
    // The column part, kept while the column mapping stays (it does for every batch of a tile).
    if (xqCols != cols || xqScale != inv[0] || xqShift != inv[2]) {
        xq.resize(static_cast<std::size_t>(cols));
        const int x0 = cv::saturate_cast<int>((inv[1] * 0.0 + inv[2]) * kAbScale) + kRoundDelta;
        for (int x = 0; x < cols; ++x) {
            xq[static_cast<std::size_t>(x)] = (x0 + cv::saturate_cast<int>(inv[0] * x * kAbScale)) >>
                                              (kAbBits - kInterBits);
        }
        xqCols = cols;
        xqScale = inv[0];
        xqShift = inv[2];
    }
    // Whole source columns everywhere (one bin a pixel, say): the remap's sum computed here, row by
    // row, without building its maps.
    bool wholeColumns = src.channels() == 1 && acc.type() == src.type() &&
                        (src.depth() == CV_32F || src.depth() == CV_8U);
    for (int x = 0; wholeColumns && x < cols; ++x)
        wholeColumns = (xq[static_cast<std::size_t>(x)] & (kInterTab - 1)) == 0;
    if (wholeColumns) {
        thread_local std::vector<int> ysOf;
        thread_local std::vector<int> fyOf;
        ysOf.resize(static_cast<std::size_t>(end - first));
        fyOf.resize(static_cast<std::size_t>(end - first));
        for (int v = first; v < end; ++v) {
            const int y0 = cv::saturate_cast<int>((inv[4] * v + inv[5]) * kAbScale) + kRoundDelta;
            const int yq = y0 >> (kAbBits - kInterBits);
            ysOf[static_cast<std::size_t>(v - first)] = cv::saturate_cast<short>(yq >> kInterBits);
            fyOf[static_cast<std::size_t>(v - first)] = yq & (kInterTab - 1);
        }
        thread_local std::vector<int> sxOf;
        sxOf.resize(static_cast<std::size_t>(cols));
        for (int x = 0; x < cols; ++x)
            sxOf[static_cast<std::size_t>(x)] = cv::saturate_cast<short>(xq[static_cast<std::size_t>(x)] >> kInterBits);
        if (src.depth() == CV_32F) remap_whole_columns_add<float>(src, sxOf, ysOf, fyOf, first, acc);
        else remap_whole_columns_add<std::uint8_t>(src, sxOf, ysOf, fyOf, first, acc);
        return {first, end};
    }
    mapXY.create(end - first, cols, CV_16SC2);
    mapA.create(end - first, cols, CV_16UC1);
    for (int v = first; v < end; ++v) {
        const int y0 = cv::saturate_cast<int>((inv[4] * v + inv[5]) * kAbScale) + kRoundDelta;
        const int yq = y0 >> (kAbBits - kInterBits);  // no column term without shear
        const short ys = cv::saturate_cast<short>(yq >> kInterBits);
        const int yf = (yq & (kInterTab - 1)) * kInterTab;
        short* xy = mapXY.ptr<short>(v - first);
        std::uint16_t* a = mapA.ptr<std::uint16_t>(v - first);
        for (int x = 0; x < cols; ++x) {
            const int X = xq[static_cast<std::size_t>(x)];
            xy[2 * x] = cv::saturate_cast<short>(X >> kInterBits);
            xy[2 * x + 1] = ys;
            a[x] = static_cast<std::uint16_t>(yf + (X & (kInterTab - 1)));
        }
    }
    scratch.create(end - first, cols, acc.type());
    cv::remap(src, scratch, mapXY, mapA, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::Mat accRows = acc.rowRange(first, end);
    add_into(accRows, scratch);
    return {first, end};
}

ColumnRange select_columns(double tileLowHz, double lowHz, double gridF, double binHz, int cols,
                           spdlog::logger& logger) {
    const bool trace = log_enabled(logger, spdlog::level::trace);
    ColumnRange r;
    const double colsD = static_cast<double>(cols);
    const double s0 = (tileLowHz - lowHz) / binHz;
    if (s0 < 0) {
        if (trace) logger.trace("scol_0_d < 0: {}", s0);
        r.first = 0;
    } else if (s0 >= colsD) {
        // The tile starts at or beyond the batch's upper edge: nothing of the batch lies in it.
        if (trace) logger.trace("scol_0_d > spectrum.cols-1: {}", s0);
        r.first = cols;
        r.end = cols;
        return r;
    } else {
        r.first = static_cast<int>(std::floor(s0));
    }
    const double sW = (tileLowHz - lowHz + gridF) / binHz;
    if (sW < 0) throw std::runtime_error("scol_W_d < 0");
    if (sW > colsD - 1) {
        if (trace) logger.trace("scol_W_d > spectrum.cols-1: {}", sW);
        r.end = cols;
    } else {
        r.end = static_cast<int>(std::ceil(sW));
    }
    if (r.end < r.first) r.end = r.first;
    if (trace) logger.trace("scol(0) = {}. scol(tileW) = {}", r.first, r.end);
    return r;
}

Tile0::Tile0(std::int64_t tz_, std::int64_t fz_, const PrecTime& gridT_, double gridF_, std::uint64_t tileH_,
             std::uint64_t tileW_, std::shared_ptr<spdlog::logger> logger_)
    : tz(tz_), fz(fz_), gridT(gridT_), gridF(gridF_), tileH(tileH_), tileW(tileW_), logger(std::move(logger_)) {
    if (!(gridT.toDouble() > 0)) {
        throw std::runtime_error(fmt::format("gridT <= 0! ({}, {})", gridT.sec, gridT.frac));
    }
    if (!(gridF > 0)) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF));
    if (tz != 0 || fz != 0) throw std::runtime_error("impossible condition: tzfz != 0");
    if (tileH == 0 || tileW == 0 || tileH > 65536 || tileW > 65536) {
        throw std::runtime_error(fmt::format("Tile size {} x {} is out of range", tileH, tileW));
    }
    if (!logger) throw std::invalid_argument("Tile0 needs a logger");
    const int h = static_cast<int>(tileH);
    const int w = static_cast<int>(tileW);
    const std::size_t pixelCount = static_cast<std::size_t>(tileH) * static_cast<std::size_t>(tileW);
    const std::size_t dataBytes = (pixelCount * sizeof(float) + 63) / 64 * 64;
    const std::size_t bytes = dataBytes + pixelCount;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    pixels = std::shared_ptr<void>(p, [bytes](void* q) { munmap(q, bytes); });
    pixelBytes = bytes;
    writtenRows.assign(tileH, 0);
    data = cv::Mat(h, w, CV_32F, p);
    mask = cv::Mat(h, w, CV_8U, static_cast<unsigned char*>(p) + dataBytes);
    transform.create(2, 3, CV_64F);
    transform.setTo(0);
    // Zero from the system: no row holds anything yet.
    heldFirst = 0;
    heldEnd = 0;
}

void Tile0::setIndex(std::int64_t ti_, std::int64_t fi_) {
    place(ti_, fi_);
    clear();
}

void Tile0::place(std::int64_t ti_, std::int64_t fi_) {
    ti = ti_;
    fi = fi_;
    startTime = gridT * ti;
    endTime = gridT * (ti + 1);
    startFreq = static_cast<double>(fi) * gridF;
    endFreq = static_cast<double>(fi + 1) * gridF;
}

void Tile0::makeWritable(int first, int end) {
    static const auto page = static_cast<std::size_t>(std::max(1L, sysconf(_SC_PAGESIZE)));
    auto* base = static_cast<unsigned char*>(pixels.get());
    const auto populate = [&](const cv::Mat& m, int from, int to) {
        const auto a = static_cast<std::size_t>(m.ptr<unsigned char>(from) - base);
        const auto b = static_cast<std::size_t>(m.ptr<unsigned char>(to - 1) - base) + m.step[0];
        const std::size_t lo = a / page * page;
        const std::size_t hi = std::min(pixelBytes, (b + page - 1) / page * page);
        if (madvise(base + lo, hi - lo, MADV_POPULATE_WRITE) == 0) return;
        // Without it (an older system): the rows' first touch a write of the zeros they hold.
        std::memset(base + a, 0, b - a);
    };
    for (int r = std::max(0, first); r < std::min(end, data.rows);) {
        if (writtenRows[static_cast<std::size_t>(r)] != 0) {
            ++r;
            continue;
        }
        const int from = r;
        while (r < std::min(end, data.rows) && writtenRows[static_cast<std::size_t>(r)] == 0)
            writtenRows[static_cast<std::size_t>(r++)] = 1;
        populate(data, from, r);
        populate(mask, from, r);
    }
}

void Tile0::clear() {
    std::fill(writtenRows.begin(), writtenRows.end(), 1);
    data.setTo(0);
    mask.setTo(0);
    transform.setTo(0);
    heldFirst = 0;
    heldEnd = data.rows;
}

void Tile0::clearDrawn() {
    // A batch covers a few rows of a tile: zeroing the whole tile for them would cost more than
    // drawing them.
    if (heldEnd > heldFirst) {
        data.rowRange(heldFirst, heldEnd).setTo(0);
        mask.rowRange(heldFirst, heldEnd).setTo(0);
    }
    transform.setTo(0);
    heldFirst = 0;
    heldEnd = 0;
}

int tile_refusal(double t0, double t1, double ti, double startFreq, double endFreq, double lowHz, double spanHz,
                 spdlog::logger& logger) {
    if (ti < t0) {
        logger.error("spectrum too late");
        return placement::too_late;
    }
    if (startFreq > lowHz + spanHz) {
        logger.warn("spectrum too far left");
        return placement::too_far_left;
    }
    if (lowHz > endFreq) {
        logger.warn("spectrum too far right");
        return placement::too_far_right;
    }
    if (t1 < ti) {
        logger.error("spectrum too early");
        return placement::too_early;
    }
    return placement::drawn;
}

int Tile0::addSpectrum(const cv::Mat& power, const cv::Mat& coverage, cv::Mat& scratchPower, cv::Mat& scratchCoverage,
                       const PrecTime& start, double lowHz, double timeSpan, double spanHz) {
    const PrecTime end = start + timeSpan;
    const double t0 = std::trunc((start / gridT).toDouble());
    const double t1 = std::trunc((end / gridT).toDouble());
    const double tiD = static_cast<double>(ti);
    if (const int refused = tile_refusal(t0, t1, tiD, startFreq, endFreq, lowHz, spanHz, *logger)) return refused;
    const int code = t1 > tiD ? placement::next_time : placement::drawn;
    if (power.empty() || power.rows == 0) return code;
    if (power.type() != CV_32F || coverage.type() != CV_8U || power.size() != coverage.size()) {
        throw std::runtime_error(fmt::format("Spectrum batch has types {} and {} and sizes {}x{} and {}x{}",
                                             power.type(), coverage.type(), power.rows, power.cols, coverage.rows,
                                             coverage.cols));
    }
    const double bin = spanHz / static_cast<double>(power.cols);
    const double rowPeriod = timeSpan / static_cast<double>(power.rows);
    if (!(bin > 0) || !std::isfinite(bin) || !(rowPeriod > 0) || !std::isfinite(rowPeriod)) {
        throw std::runtime_error(fmt::format("Spectrum batch has bin width {} Hz and row period {} s", bin, rowPeriod));
    }
    const double rowsPerSec = static_cast<double>(tileH) / gridT.toDouble();
    const double pxPerHz = static_cast<double>(tileW) / gridF;
    if (log_enabled(*logger, spdlog::level::trace)) {
        logger->trace("addSpectrum with bounds freq({},{}) time({},{})", lowHz, lowHz + spanHz, start.toString(),
                      end.toString());
        logger->trace("tile bounds freq({}, {}), time({},{})", startFreq, endFreq, startTime.toString(),
                      endTime.toString());
    }
    const ColumnRange cr = select_columns(startFreq, lowHz, gridF, bin, power.cols, *logger);
    double* t = transform.ptr<double>();
    t[0] = bin * pxPerHz;
    t[1] = 0;
    t[2] = (static_cast<double>(cr.first) * bin + lowHz - startFreq) * pxPerHz;
    t[3] = 0;
    t[4] = rowPeriod * rowsPerSec;
    t[5] = (start - startTime).toDouble() * rowsPerSec;
    if (cr.end <= cr.first) return code;  // nothing of the batch lies in this tile
    const cv::Range cols(cr.first, cr.end);
    const auto [reachFirst, reachEnd] = warp_rows_reached(power.rows, transform, data.rows);
    makeWritable(reachFirst, reachEnd);
    const auto a = warp_add_rows(coverage(cv::Range::all(), cols), transform, scratchCoverage, mask);
    const auto b = warp_add_rows(power(cv::Range::all(), cols), transform, scratchPower, data);
    for (const auto& [first, end] : {a, b}) {
        if (end <= first) continue;
        if (heldEnd <= heldFirst) {
            heldFirst = first;
            heldEnd = end;
        } else {
            heldFirst = std::min(heldFirst, first);
            heldEnd = std::max(heldEnd, end);
        }
    }
    return code;
}

}  // namespace zelvane
