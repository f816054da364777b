#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zolmar::platform::metrics {

// One metric name with its help text and label names, and the values of
// each label set seen so far. A value, once made, stays at its address for
// the life of the family: holders keep references to it.
template <class Metric>
class Family {
 public:
  using LabelValues = std::vector<std::string>;
  using Make = std::function<Metric()>;

  Family(std::string name, std::string help, std::vector<std::string> label_names, Make make)
      : name_(std::move(name)),
        help_(std::move(help)),
        label_names_(std::move(label_names)),
        make_(std::move(make)) {}

  // The value of a label set, made on first use; one value per label name,
  // in the order of the names.
  Metric& with(const LabelValues& values) {
    if (values.size() != label_names_.size())
      throw std::invalid_argument("metric " + name_ + " takes " +
                                  std::to_string(label_names_.size()) + " label values");
    auto found = children_.find(values);
    if (found == children_.end())
      found = children_.emplace(values, std::make_unique<Metric>(make_())).first;
    return *found->second;
  }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& label_names() const { return label_names_; }
  // Ordered by label values, so a scrape lists them the same way each time.
  const std::map<LabelValues, std::unique_ptr<Metric>>& children() const { return children_; }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  Make make_;
  std::map<LabelValues, std::unique_ptr<Metric>> children_;
};

}  // namespace zolmar::platform::metrics
