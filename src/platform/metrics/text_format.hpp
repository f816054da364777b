#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolmar::platform::metrics {

// Pieces of the text exposition format (version 0.0.4).

// A sample value: integers without a fraction, others in the shortest form
// that reads back the same, and "+Inf", "-Inf", "NaN".
std::string format_value(double value);

// HELP text: backslash and line feed escaped.
std::string escape_help(std::string_view text);

// A label value: backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view text);

// `{a="x",b="y"}`, or "" for no labels.
std::string format_labels(const std::vector<std::pair<std::string, std::string>>& labels);

// Metric names [a-zA-Z_:][a-zA-Z0-9_:]*; label names [a-zA-Z_][a-zA-Z0-9_]*,
// and never starting with "__" (reserved).
bool is_metric_name(std::string_view name);
bool is_label_name(std::string_view name);

}  // namespace zolmar::platform::metrics
