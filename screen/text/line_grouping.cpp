#include "screen/text/line_grouping.hpp"

#include "platform/text/collation.hpp"
#include "platform/text/unicode_text.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velmora::screen::LineGrouping {

namespace {

// Plain comparison, with NaN ordered after every number so that sorts stay well defined.
int compareNumbers(double a, double b)
{
    const bool aNaN = std::isnan(a);
    const bool bNaN = std::isnan(b);
    if (aNaN || bNaN)
        return aNaN == bNaN ? 0 : (aNaN ? 1 : -1);
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareTexts(const std::string& a, const std::string& b)
{
    const int c = a.compare(b);  // NFC forms; UTF-8 byte order is code point order
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct StableLineKey {
    double minY = 0;
    double minX = 0;
    double height = 0;
    double width = 0;
    const std::string* text = nullptr;  // NFC
    float confidence = 0;
    std::int64_t backgroundPresence = 0;
    double red = 0;
    double green = 0;
    double blue = 0;
};

int compareKeys(const StableLineKey& a, const StableLineKey& b)
{
    for (const auto& [x, y] : {std::pair{a.minY, b.minY}, std::pair{a.minX, b.minX}, std::pair{a.height, b.height},
                               std::pair{a.width, b.width}}) {
        if (const int c = compareNumbers(x, y))
            return c;
    }
    if (const int c = compareTexts(*a.text, *b.text))
        return c;
    if (const int c = compareNumbers(a.confidence, b.confidence))
        return c;
    if (a.backgroundPresence != b.backgroundPresence)
        return a.backgroundPresence < b.backgroundPresence ? -1 : 1;
    for (const auto& [x, y] : {std::pair{a.red, b.red}, std::pair{a.green, b.green}, std::pair{a.blue, b.blue}}) {
        if (const int c = compareNumbers(x, y))
            return c;
    }
    return 0;
}

struct CandidateEdge {
    std::size_t firstPosition = 0;
    std::size_t secondPosition = 0;
    const StableLineKey* firstKey = nullptr;
    const StableLineKey* secondKey = nullptr;
};

using Indices = std::vector<std::size_t>;

class Grouper {
public:
    Grouper(const std::vector<RecognizedLine>& lines, const std::vector<std::optional<SampledBackground>>& backgrounds,
            const LineGroupingTolerances& tolerances)
        : lines_(lines), tolerances_(tolerances)
    {
        const double t = tolerances.heightTolerance;
        splitRatio_ = t <= 0 ? 1.0 : 1.0 / (1.0 - std::min(t, 0.999));
        boxes_.reserve(lines.size());
        texts_.reserve(lines.size());
        samples_.reserve(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            boxes_.push_back(lines[i].boundingBox.standardized());
            texts_.push_back(platform::text::nfcNormalized(lines[i].text));
            samples_.push_back(i < backgrounds.size() ? backgrounds[i] : std::nullopt);
        }
        keys_.reserve(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const Rect& box = boxes_[i];
            StableLineKey key{box.y, box.x, box.height, box.width, &texts_[i], lines[i].confidence};
            if (samples_[i]) {
                key.backgroundPresence = 1;
                key.red = samples_[i]->red;
                key.green = samples_[i]->green;
                key.blue = samples_[i]->blue;
            }
            keys_.push_back(key);
        }
    }

    std::vector<RecognizedTextBlock> run()
    {
        Indices all(lines_.size());
        std::iota(all.begin(), all.end(), 0);
        std::vector<RecognizedTextBlock> blocks;
        for (auto& part : partition(all))
            blocks.push_back(makeBlock(std::move(part)));
        Indices order(blocks.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return blockPrecedes(blocks[a], blocks[b], blockTexts_[a], blockTexts_[b]);
        });
        std::vector<RecognizedTextBlock> sorted;
        sorted.reserve(blocks.size());
        for (std::size_t index : order)
            sorted.push_back(std::move(blocks[index]));
        return sorted;
    }

private:
    std::vector<Indices> partition(const Indices& set)
    {
        if (set.empty())
            return {};
        if (set.size() == 1)
            return {set};
        std::vector<Indices> result;
        for (const auto& cluster : clusters(set)) {
            for (auto& part : splitByHeight(cluster))
                result.push_back(std::move(part));
        }
        return result;
    }

    std::vector<Indices> splitByHeight(const Indices& cluster)
    {
        if (cluster.size() < 2)
            return {cluster};
        Indices sorted = cluster;
        std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
            if (const int c = compareNumbers(boxes_[a].height, boxes_[b].height))
                return c < 0;
            return a < b;
        });
        const double shortest = boxes_[sorted.front()].height;
        const double tallest = boxes_[sorted.back()].height;
        if (!(shortest > 0) || !(tallest / shortest > splitRatio_))
            return {cluster};
        std::size_t split = 1;
        double largest = 0.0;
        for (std::size_t k = 1; k < sorted.size(); ++k) {
            const double ratio = boxes_[sorted[k]].height / boxes_[sorted[k - 1]].height;
            if (ratio > largest) {
                largest = ratio;
                split = k;
            }
        }
        auto result = partition(Indices(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(split)));
        for (auto& part : partition(Indices(sorted.begin() + static_cast<std::ptrdiff_t>(split), sorted.end())))
            result.push_back(std::move(part));
        return result;
    }

    static bool isUsable(const Rect& box)
    {
        return box.width > 0 && box.height > 0 && std::isfinite(box.minX()) && std::isfinite(box.maxX()) &&
            std::isfinite(box.minY()) && std::isfinite(box.maxY());
    }

    bool isVerticallyNear(const Rect& a, const Rect& b) const
    {
        if (!(a.maxY() <= b.minY() || b.maxY() <= a.minY()))
            return false;
        const double gap = std::max(0.0, std::max(a.minY(), b.minY()) - std::min(a.maxY(), b.maxY()));
        return gap <= tolerances_.maximumVerticalGapRatio * std::max(a.height, b.height);
    }

    static double colorDistance(const SampledBackground& a, const SampledBackground& b)
    {
        const double dr = a.red - b.red;
        const double dg = a.green - b.green;
        const double db = a.blue - b.blue;
        return std::sqrt(dr * dr + dg * dg + db * db) / 1.7320508075688772;
    }

    bool isCandidatePair(std::size_t first, std::size_t second) const
    {
        const Rect& a = boxes_[first];
        const Rect& b = boxes_[second];
        if (!isUsable(a) || !isUsable(b))
            return false;
        if (!(std::abs(a.minX() - b.minX()) <= tolerances_.leftEdgeTolerance))
            return false;
        const double narrower = std::min(a.width, b.width);
        const double overlap = std::max(0.0, std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX()));
        if (!(narrower > 0) || !(overlap / narrower >= tolerances_.minimumHorizontalOverlap))
            return false;
        if (!isVerticallyNear(a, b))
            return false;
        const double taller = std::max(a.height, b.height);
        if (!(taller > 0) || !(std::abs(a.height - b.height) / taller <= tolerances_.heightTolerance))
            return false;
        if (samples_[first] && samples_[second] &&
            !(colorDistance(*samples_[first], *samples_[second]) <= tolerances_.colorTolerance))
            return false;
        return true;
    }

    bool isColorConsistent(const Indices& members) const
    {
        std::vector<const SampledBackground*> samples;
        for (std::size_t line : members) {
            if (samples_[line])
                samples.push_back(&*samples_[line]);
        }
        for (std::size_t i = 0; i < samples.size(); ++i) {
            for (std::size_t j = i + 1; j < samples.size(); ++j) {
                if (!(colorDistance(*samples[i], *samples[j]) <= tolerances_.colorTolerance))
                    return false;
            }
        }
        return true;
    }

    std::vector<Indices> clusters(const Indices& set)
    {
        if (set.size() < 2)
            return set.empty() ? std::vector<Indices>{} : std::vector<Indices>{set};
        std::vector<CandidateEdge> edges;
        for (std::size_t i = 0; i < set.size(); ++i) {
            for (std::size_t j = i + 1; j < set.size(); ++j) {
                if (!isCandidatePair(set[i], set[j]))
                    continue;
                const StableLineKey* keyA = &keys_[set[i]];
                const StableLineKey* keyB = &keys_[set[j]];
                if (compareKeys(*keyB, *keyA) < 0)
                    edges.push_back({j, i, keyB, keyA});
                else
                    edges.push_back({i, j, keyA, keyB});
            }
        }
        std::stable_sort(edges.begin(), edges.end(), [](const CandidateEdge& a, const CandidateEdge& b) {
            if (const int c = compareKeys(*a.firstKey, *b.firstKey))
                return c < 0;
            if (const int c = compareKeys(*a.secondKey, *b.secondKey))
                return c < 0;
            if (a.firstPosition != b.firstPosition)
                return a.firstPosition < b.firstPosition;
            return a.secondPosition < b.secondPosition;
        });

        std::vector<std::size_t> parent(set.size());
        std::iota(parent.begin(), parent.end(), 0);
        std::vector<std::size_t> rank(set.size(), 0);
        const auto findRoot = [&](std::size_t position) {
            std::size_t root = position;
            while (parent[root] != root)
                root = parent[root];
            while (parent[position] != root)
                position = std::exchange(parent[position], root);
            return root;
        };
        const auto unite = [&](std::size_t first, std::size_t second) {
            if (rank[first] < rank[second]) {
                parent[first] = second;
            } else if (rank[second] < rank[first]) {
                parent[second] = first;
            } else {
                parent[second] = first;
                ++rank[first];
            }
        };
        Indices members;
        for (const auto& edge : edges) {
            const std::size_t ra = findRoot(edge.firstPosition);
            const std::size_t rb = findRoot(edge.secondPosition);
            if (ra == rb)
                continue;
            members.clear();
            for (std::size_t p = 0; p < set.size(); ++p) {
                const std::size_t root = findRoot(p);
                if (root == ra || root == rb)
                    members.push_back(set[p]);
            }
            if (isColorConsistent(members))
                unite(ra, rb);
        }

        std::vector<Indices> result;
        std::vector<std::size_t> clusterOfRoot(set.size(), set.size());
        for (std::size_t p = 0; p < set.size(); ++p) {
            const std::size_t root = findRoot(p);
            if (clusterOfRoot[root] == set.size()) {
                clusterOfRoot[root] = result.size();
                result.emplace_back();
            }
            result[clusterOfRoot[root]].push_back(set[p]);
        }
        // Each cluster stands for its member with the smallest key (the first of equal ones).
        std::vector<const StableLineKey*> smallest;
        for (const auto& cluster : result) {
            const StableLineKey* key = &keys_[cluster.front()];
            for (std::size_t line : cluster) {
                if (compareKeys(keys_[line], *key) < 0)
                    key = &keys_[line];
            }
            smallest.push_back(key);
        }
        Indices order(result.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return compareKeys(*smallest[a], *smallest[b]) < 0; });
        std::vector<Indices> sorted;
        sorted.reserve(result.size());
        for (std::size_t index : order)
            sorted.push_back(std::move(result[index]));
        return sorted;
    }

    RecognizedTextBlock makeBlock(Indices part)
    {
        std::stable_sort(part.begin(), part.end(), [&](std::size_t a, std::size_t b) {
            for (const auto& [x, y] :
                 {std::pair{boxes_[a].minY(), boxes_[b].minY()}, std::pair{boxes_[a].minX(), boxes_[b].minX()},
                  std::pair{boxes_[a].height, boxes_[b].height}, std::pair{boxes_[a].width, boxes_[b].width}}) {
                if (const int c = compareNumbers(x, y))
                    return c < 0;
            }
            return a < b;
        });
        RecognizedTextBlock block;
        std::string nfcText;
        for (std::size_t line : part) {
            if (!block.lines.empty()) {
                block.text += ' ';
                nfcText += ' ';
                block.frame = block.frame.united(lines_[line].boundingBox);
            } else {
                block.frame = lines_[line].boundingBox.standardized();
            }
            block.lines.push_back(lines_[line]);
            block.text += lines_[line].text;
            nfcText += texts_[line];
        }
        blockTexts_.push_back(platform::text::nfcNormalized(nfcText));
        return block;
    }

    static bool blockPrecedes(const RecognizedTextBlock& a, const RecognizedTextBlock& b, const std::string& textA,
                              const std::string& textB)
    {
        const Rect& fa = a.frame;
        const Rect& fb = b.frame;
        for (const auto& [x, y] : {std::pair{fa.minY(), fb.minY()}, std::pair{fa.minX(), fb.minX()},
                                   std::pair{fa.standardized().height, fb.standardized().height},
                                   std::pair{fa.standardized().width, fb.standardized().width}}) {
            if (const int c = compareNumbers(x, y))
                return c < 0;
        }
        if (const int c = compareTexts(textA, textB))
            return c < 0;
        return a.lines.size() < b.lines.size();
    }

    const std::vector<RecognizedLine>& lines_;
    const LineGroupingTolerances& tolerances_;
    double splitRatio_ = 1.0;
    std::vector<Rect> boxes_;
    std::vector<std::string> texts_;
    std::vector<std::optional<SampledBackground>> samples_;
    std::vector<StableLineKey> keys_;
    std::vector<std::string> blockTexts_;  // NFC text of each block, by creation order
};

}  // namespace

std::vector<RecognizedTextBlock> group(const std::vector<RecognizedLine>& lines,
                                       const std::vector<std::optional<SampledBackground>>& backgrounds,
                                       const LineGroupingTolerances& tolerances)
{
    if (lines.empty())
        return {};
    return Grouper(lines, backgrounds, tolerances).run();
}

}  // namespace velmora::screen::LineGrouping
