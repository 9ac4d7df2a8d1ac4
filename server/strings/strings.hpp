/*
 * Gives the user interface its texts as data: a plain struct with one named string per text, a
 * two-level list of tag labels beside them, and a function that hands out the same texts by
 * number. Code can therefore reach a text by field name or by index, and the number after each
 * field ties the two together. The function returns pointers, not copies, so the table passed to
 * it must outlive the result.
 */
#pragma once

#include <string>
#include <vector>

namespace zelvane {

// One secondary label of the tag taxonomy.
struct TagSubLabel {
    std::string name;
    std::string description;
};

// One primary label of the tag taxonomy with its secondary labels.
struct TagLabel {
    std::string name;
    std::string description;
    // Held by value, so copying a label copies its whole subtree; an empty list is a valid value.
    std::vector<TagSubLabel> secondary;
};

// The table of user-interface texts (English only). Filled by the constructor, never changed.
struct Strings {
    // The fields have no initialisers of their own, so one that the constructor leaves out stays
    // an empty string and nothing reports it.
    Strings();

    // Texts 0 to 49.
    std::string explorer_title;           // 0
    std::string engine_title;             // 1
    std::string collections;              // 2
    std::string tags;                     // 3
    std::string portal;                   // 4
    std::string plus;                     // 5
    std::string how_to_use;               // 6
    std::string about;                    // 7
    std::string legal_notice;             // 8
    std::string configuration;            // 9
    std::string language;                 // 10
    std::string log_level;                // 11
    std::string enable_viewports;         // 12
    std::string enable_dark_mode;         // 13
    std::string font_size;                // 14
    std::string colormap;                 // 15
    std::string spectrogram_direction;    // 16
    std::string min_audible_frequency;    // 17
    std::string max_audible_frequency;    // 18
    std::string test;                     // 19
    std::string stop;                     // 20
    std::string lets_get_started;         // 21
    std::string local_backends;           // 22
    std::string http_backends;            // 23
    std::string available;                // 24
    std::string missing;                  // 25
    std::string enabled;                  // 26
    std::string disabled;                 // 27
    std::string memory_limit_method;      // 28
    std::string memory_limit;             // 29
    std::string min_disk_space;           // 30
    std::string enable_raw_data_default;  // 31
    std::string add;                      // 32
    std::string cancel;                   // 33
    // Shortened because delete is a C++ keyword and cannot name a field.
    std::string del;                      // 34
    std::string edit;                     // 35
    std::string ok;                       // 36
    std::string next;                     // 37
    std::string save;                     // 38
    std::string save_as;                  // 39
    std::string accept;                   // 40
    std::string decline;                  // 41
    std::string eula_title;               // 42
    std::string eula_prompt;              // 43
    std::string add_backend;              // 44
    std::string add_new_backend;          // 45
    std::string backend_login;            // 46
    std::string create_tag;               // 47
    std::string primary_label;            // 48
    std::string secondary_label;          // 49

    // Has no index: the numbering goes from 49 straight to 50 around it, and the 57 texts are 0 to
    // 56 without it.
    std::vector<TagLabel> tag_labels;

    // Texts 50 to 56 (51..56 are printf / strftime patterns of the viewer's tag details).
    std::string listen_to_audio;     // 50
    // The conversions in a pattern must agree in number and type with the arguments given where it
    // is used; the compiler cannot check a pattern held in a string.
    std::string bandwidth_format;    // 51
    std::string center_freq_format;  // 52
    std::string duration_format;     // 53
    std::string center_time_format;  // 54
    std::string min_power_format;    // 55
    std::string max_power_format;    // 56
};

// The 57 texts of a table in index order.
std::vector<const std::string*> strings_texts(const Strings& strings);

}  // namespace zelvane
