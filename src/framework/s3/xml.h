// Just enough XML for the fixed replies of STS and S3: the text of elements by tag name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowfen::framework::s3::xml {

// The inner text of the first <tag>...</tag> (entities decoded), or nullopt.
std::optional<std::string> Text(std::string_view doc, std::string_view tag);
// The raw inner XML of every <tag>...</tag>, in order.
std::vector<std::string_view> Elements(std::string_view doc, std::string_view tag);
// &amp; &lt; &gt; &quot; &apos; and numeric references.
std::string Unescape(std::string_view text);
std::string Escape(std::string_view text);

}  // namespace tallowfen::framework::s3::xml
