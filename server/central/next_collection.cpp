#include <algorithm>
#include <cmath>
#include <limits>

#include "central/zel_central.hpp"
#include "config/logger_registry.hpp"

namespace zelvane {

namespace {

// Half-width of a file's frequency box (MHz): the box spans centre ± bandwidth / 1.8, so that
// it reaches into the neighbouring band of a file one bandwidth away.
double half_box(const OpenDataArchiveFile& f) { return f.bandwidth / 1.8; }

}  // namespace

void ZelCentral::update_neighbors() {
    if (!selected_object || !selected_object->files) return;
    const ODAFileSet& files = *selected_object->files;
    // A collection of another object does not bind this one: any of its files may be clicked, and
    // the click asks whether to switch.
    const bool empty = next_collection.empty() ||
                       (!next_collection_object.empty() && next_collection_object != selected_object->name);
    // The widest half box and the longest duration of the object bound the overlap search.
    double widest = 0.0;
    double longest = 0.0;
    for (const auto& f : files) {
        f->addable = empty;
        widest = std::max(widest, half_box(*f));
        longest = std::max(longest, f->duration);
    }
    if (empty) return;
    const bool debug = log_enabled(*logger, spdlog::level::debug);

    struct Box {
        double f_lo, f_hi, t_lo, t_hi;
    };
    std::vector<Box> boxes;
    boxes.reserve(next_collection.size());
    for (const auto& m : next_collection) {
        const double h = half_box(*m);
        const Box b{m->center_frequency - h, m->center_frequency + h, m->start_utc + 0.1 * m->duration,
                    m->start_utc + 0.9 * m->duration};
        if (debug) {
            logger->debug("item {} freq_range = ({}, {}) time_range = ({}, {})", m->index, b.f_lo, b.f_hi, b.t_lo,
                          b.t_hi);
        }
        boxes.push_back(b);
    }

    for (const auto& m : next_collection) {
        const auto at = files.find(m);
        if (at == files.end() || *at != m) {
            logger->error("item not found in selected_object->files");
            continue;
        }
        if (const auto next = std::next(at); next != files.end()) {
            if ((*next)->center_frequency == m->center_frequency) {
                (*next)->addable = true;
            } else if (debug) {
                logger->debug("next {} has different center frequencies", (*next)->index);
            }
        }
        if (at != files.begin()) {
            const auto prev = std::prev(at);
            if ((*prev)->center_frequency == m->center_frequency) {
                (*prev)->addable = true;
            } else if (debug) {
                logger->debug("prev {} has different center frequencies", (*prev)->index);
            }
        }
    }

    // Overlap. Within the object the files are ordered by centre frequency, then start time, so
    // only files whose centre lies within a member's box widened by the widest half box, and
    // whose start lies between the member's middle start less the longest duration and its
    // middle end, can overlap it: each band of that window is entered by a search and left at
    // the first later start. The exact test decides; the windows are made a little wider
    // against rounding. A member box with NaN bounds overlaps nothing, as the test would say.
    auto probe = std::make_shared<OpenDataArchiveFile>();
    probe->object = selected_object->name;
    probe->index = 0;
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& b : boxes) {
        if (std::isnan(b.f_lo) || std::isnan(b.f_hi) || std::isnan(b.t_lo) || std::isnan(b.t_hi)) continue;
        const double f_margin = widest * (1.0 + 1e-12) + 1e-9 * (std::fabs(b.f_lo) + std::fabs(b.f_hi) + 1.0);
        const double last_centre = b.f_hi + f_margin;
        const double first_start = b.t_lo - (longest * (1.0 + 1e-12) + 1e-9 * (std::fabs(b.t_lo) + 1.0));
        probe->center_frequency = b.f_lo - f_margin;
        probe->start_utc = -inf;
        auto it = files.lower_bound(probe);
        while (it != files.end() && (*it)->center_frequency <= last_centre) {
            const double centre = (*it)->center_frequency;
            probe->center_frequency = centre;
            probe->start_utc = first_start;
            for (it = files.lower_bound(probe); it != files.end() && (*it)->center_frequency == centre; ++it) {
                OpenDataArchiveFile& f = **it;
                if (f.start_utc > b.t_hi) break;
                const double h = half_box(f);
                const double f_lo = f.center_frequency - h, f_hi = f.center_frequency + h;
                const double t_lo = f.start_utc, t_hi = f.start_utc + f.duration;
                if (f_lo <= b.f_hi && b.f_lo <= f_hi && t_lo <= b.t_hi && b.t_lo <= t_hi) f.addable = true;
            }
            // On to the next band: the first file with a higher centre frequency.
            if (it != files.end() && (*it)->center_frequency == centre) {
                probe->center_frequency = centre;
                probe->start_utc = inf;
                probe->index = std::numeric_limits<std::uint64_t>::max();
                it = files.upper_bound(probe);
                probe->index = 0;
            }
        }
    }
}

void ZelCentral::select_object(const std::shared_ptr<ODAObject>& object) {
    selected_object = object;
    // The object may hold the collection already (the user went to another object and came
    // back): its files follow the neighbour rule again, not "everything may be added".
    std::lock_guard lock(next_collection_mutex);
    update_neighbors();
}

ODAFilePtr ZelCentral::add_to_next_collection(const ODAFilePtr& item) {
    logger->debug("add_to_next_collection");
    std::unique_lock lock(next_collection_mutex);
    if (!next_collection_object.empty()) {
        logger->debug("next collection object is {}", next_collection_object);
        if (item->object != next_collection_object) {
            lock.unlock();
            logger->debug("switch_object. Returning item");
            return item;
        }
    } else {
        logger->debug("next collection object is empty. Setting to {}", item->object);
        next_collection_object = item->object;
    }
    if (next_collection_object != item->object) {
        throw std::runtime_error("DEVELOPER ERROR. next_collection_object != item->object");
    }
    item->in_next_collection = true;
    next_collection.insert(item);
    update_neighbors();
    update_collection_size();
    logger->debug("{} items in next_collection", next_collection.size());
    return nullptr;
}

void ZelCentral::remove_from_next_collection(const ODAFilePtr& item) {
    std::lock_guard lock(next_collection_mutex);
    item->in_next_collection = false;
    next_collection.erase(item);
    if (next_collection.empty()) next_collection_object.clear();
    update_neighbors();
    update_collection_size();
    logger->debug("{} items in next_collection", next_collection.size());
}

void ZelCentral::switch_object(ODAFilePtr& pending) {
    if (!pending) return;
    {
        std::lock_guard lock(next_collection_mutex);
        for (const auto& m : next_collection) m->in_next_collection = false;
        next_collection.clear();
        next_collection_object = pending->object;
        pending->in_next_collection = true;
        next_collection.insert(pending);
        update_neighbors();
        update_collection_size();
    }
    pending.reset();
}

void ZelCentral::update_collection_size() {
    double download = 0.0;
    double estimate = 0.0;
    if (job_params.download_only) {
        for (const auto& m : next_collection) download += static_cast<double>(m->size_bytes) * 1e-9;
        estimate = download;
    } else {
        for (const auto& m : next_collection) {
            const double d = static_cast<double>(m->size_bytes) * 1e-9;
            const double c = 4.0 * m->duration * m->bandwidth * 1000000.0 * 1e-9;
            download += d;
            estimate += d + 4.0 * c;
            if (job_params.enable_iq) estimate += 2.0 * c;
        }
    }
    total_download_gb = download;
    estimated_collection_gb = estimate;
    update_disk_space();
}

}  // namespace zelvane
