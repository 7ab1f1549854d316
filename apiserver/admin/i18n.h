#pragma once

#include <string>
#include <string_view>

// The languages of the operators' pages: Chinese unless the browser
// prefers English.
namespace wxnotice::apiserver::admin {

enum class Lang { kZh, kEn };

// The language an Accept-Language header asks for: the first of its
// ranges (by weight, then order) that names Chinese or English; Chinese
// when none does.
Lang LangFrom(std::string_view accept_language);

// The value of <html lang>.
std::string_view HtmlLang(Lang lang);

// The page text of key; the key itself when the table lacks it.
std::string_view Tr(Lang lang, std::string_view key);

// A text with "{}" replaced by arguments in order.
std::string Format(std::string_view pattern, std::initializer_list<std::string> args);

}  // namespace wxnotice::apiserver::admin
