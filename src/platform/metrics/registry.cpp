/*
 * Keeps metric families by name and renders them as exposition text. The counter, gauge and
 * histogram calls all go through find_or_add, which returns the existing family or checks the
 * names and appends a new one. exposition() walks families_ in insertion order and picks the
 * type_name and write_samples overloads by metric type, reading the values at that moment.
 */
#include "platform/metrics/registry.hpp"

#include <stdexcept>

#include "platform/metrics/text_format.hpp"

namespace zolmar::platform::metrics {

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Pairs by position, so values must hold at least as many entries as names.
Labels label_pairs(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  Labels labels;
  for (std::size_t i = 0; i < names.size(); ++i)
    labels.emplace_back(names[i], values[i]);
  return labels;
}

const char* type_name(const Family<Counter>&) {
  return "counter";
}
const char* type_name(const Family<Gauge>&) {
  return "gauge";
}
const char* type_name(const Family<Histogram>&) {
  return "histogram";
}

// Counts stay integers through to_string, so large ones keep every digit instead of passing
// through a double.
void write_samples(std::string& out, const Family<Counter>& family) {
  for (const auto& [values, counter] : family.children()) {
    out += family.name() + format_labels(label_pairs(family.label_names(), values)) + ' ' +
           std::to_string(counter->value()) + '\n';
  }
}

void write_samples(std::string& out, const Family<Gauge>& family) {
  for (const auto& [values, gauge] : family.children()) {
    out += family.name() + format_labels(label_pairs(family.label_names(), values)) + ' ' +
           format_value(gauge->value()) + '\n';
  }
}

void write_samples(std::string& out, const Family<Histogram>& family) {
  for (const auto& [values, histogram] : family.children()) {
    Labels labels = label_pairs(family.label_names(), values);
    // Formatted before le is added, because the _sum and _count lines carry only the family's own
    // labels.
    const std::string plain = format_labels(labels);
    labels.emplace_back("le", "");
    std::uint64_t cumulative = 0;
    const auto& counts = histogram->bucket_counts();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // Buckets are stored singly but written cumulatively: counts {2, 3, 1} give 2, 5 and 6, and
      // the +Inf line equals _count.
      cumulative += counts[i];
      // counts has one entry more than bounds(), so bounds()[i] must not be read for the last one.
      const bool last = i == histogram->bounds().size();
      labels.back().second = last ? "+Inf" : format_value(histogram->bounds()[i]);
      out += family.name() + "_bucket" + format_labels(labels) + ' ' + std::to_string(cumulative) +
             '\n';
    }
    out += family.name() + "_sum" + plain + ' ' + format_value(histogram->sum()) + '\n';
    out += family.name() + "_count" + plain + ' ' + std::to_string(histogram->count()) + '\n';
  }
}

}  // namespace

template <class Metric>
Family<Metric>& Registry::find_or_add(const std::string& name, const std::string& help,
                                      std::vector<std::string> label_names,
                                      typename Family<Metric>::Make make) {
  // Searches across all metric types, so a gauge cannot take the name of an existing counter.
  for (const AnyFamily& any : families_) {
    const bool same_name =
        std::visit([&](const auto& family) { return family->name() == name; }, any);
    if (!same_name)
      continue;
    // Null when the name belongs to another metric type. Help and make are not compared: those of
    // the first call stay in force.
    const auto* family = std::get_if<std::unique_ptr<Family<Metric>>>(&any);
    if (!family || (*family)->label_names() != label_names)
      throw std::logic_error("metric " + name + " asked for again as another kind");
    return **family;
  }
  // Names are checked before anything is appended, so a throw leaves the registry as it was.
  if (!is_metric_name(name))
    throw std::logic_error("invalid metric name: " + name);
  for (const auto& label : label_names) {
    if (!is_label_name(label))
      throw std::logic_error("invalid label name of " + name + ": " + label);
  }
  auto family =
      std::make_unique<Family<Metric>>(name, help, std::move(label_names), std::move(make));
  // Refers to the family on the heap, so it stays valid when the pointer moves into families_ and
  // when that vector later grows.
  Family<Metric>& added = *family;
  families_.emplace_back(std::move(family));
  return added;
}

Family<Counter>& Registry::counter(const std::string& name, const std::string& help,
                                   std::vector<std::string> label_names) {
  return find_or_add<Counter>(name, help, std::move(label_names), [] { return Counter(); });
}

Family<Gauge>& Registry::gauge(const std::string& name, const std::string& help,
                               std::vector<std::string> label_names) {
  return find_or_add<Gauge>(name, help, std::move(label_names), [] { return Gauge(); });
}

Family<Histogram>& Registry::histogram(const std::string& name, const std::string& help,
                                       std::vector<std::string> label_names,
                                       std::vector<double> bounds) {
  // The bucket lines add le themselves, so a family label of that name would appear twice.
  for (const auto& label : label_names) {
    if (label == "le")
      throw std::logic_error("histogram " + name + " cannot have a label named le");
  }
  // Checked once here rather than on the first label set.
  const Histogram model(bounds);
  // Each call returns a fresh copy of the empty model: the same bounds, but separate counts.
  return find_or_add<Histogram>(name, help, std::move(label_names), [model] { return model; });
}

std::string Registry::exposition() const {
  std::string out;
  for (const AnyFamily& any : families_) {
    // The lambda is compiled for each variant alternative, so a new metric type needs its own
    // type_name and write_samples overloads.
    std::visit(
        [&](const auto& family) {
          out += "# HELP " + family->name() + ' ' + escape_help(family->help()) + '\n';
          out += "# TYPE " + family->name() + ' ' + type_name(*family) + '\n';
          write_samples(out, *family);
        },
        any);
  }
  return out;
}

}  // namespace zolmar::platform::metrics
