# Turns packaging/man/pages.md into man pages (roff), one file per page.
#
#   awk -v outdir=DIR -v package=NAME -v version=X.Y.Z -f md2man.awk pages.md
#
# The source is a small subset of Markdown:
#   @page NAME SECTION TITLE...   starts the page DIR/NAME.SECTION
#   # HEADING / ## HEADING        a section / a subsection
#   * TERM                        a tagged paragraph: TERM, then the indented
#                                 lines after it as its text
#   1. TEXT                       a numbered item, continued by the next lines
#   ``` ... ```                   lines shown as they are (no filling)
#   an empty line                 ends a paragraph
#   <!-- ... -->                  a one-line comment
# Inline: **bold**, *italic*, `literal` (set in bold). Every "-" in bold or
# literal text, and one that starts a word elsewhere, becomes a minus sign
# (\-), as options need; other hyphens stay hyphens.
# Plain awk only (mawk, gawk or busybox): no extensions.

function fail(message) {
    printf "md2man: %s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
    failed = 1
    exit 1
}

function emit(text) {
    if (out == "") fail("text before the first @page")
    print text > out
}

# Escapes one character of running text for roff.
function plain(c, previous) {
    if (c == "\\") return "\\e"
    if (c == "-" && (code || bold || previous == "" || index(" [|(=/-", previous) > 0)) return "\\-"
    return c
}

function inline(text,    result, i, n, c, previous) {
    result = ""
    bold = italic = code = 0
    n = length(text)
    previous = ""
    for (i = 1; i <= n; i++) {
        c = substr(text, i, 1)
        if (c == "`") {
            code = !code
            result = result (code ? "\\fB" : "\\fR")
        } else if (code) {
            result = result plain(c, previous)
        } else if (c == "*" && substr(text, i + 1, 1) == "*") {
            bold = !bold
            result = result (bold ? "\\fB" : "\\fR")
            i++
        } else if (c == "*") {
            italic = !italic
            result = result (italic ? "\\fI" : "\\fR")
        } else {
            result = result plain(c, previous)
        }
        previous = c
    }
    if (bold || italic || code) fail("unclosed ** , * or ` in: " text)
    # A line that starts with a dot or an apostrophe would be a roff request.
    if (result ~ /^[.']/) result = "\\&" result
    return result
}

function literal(text,    result, i, n, c) {
    result = ""
    n = length(text)
    for (i = 1; i <= n; i++) {
        c = substr(text, i, 1)
        if (c == "\\") c = "\\e"
        else if (c == "-") c = "\\-"
        result = result c
    }
    if (result ~ /^[.']/) result = "\\&" result
    return result
}

function paragraph() {
    if (pending) emit(".PP")
    pending = 0
}

BEGIN {
    if (outdir == "") outdir = "."
    out = ""
    pending = 0
    inblock = 0
}

/^<!--.*-->[ \t]*$/ { next }

inblock {
    if ($0 ~ /^```/) {
        emit(".fi")
        emit(".RE")
        inblock = 0
        pending = 1
    } else {
        emit(literal($0))
    }
    next
}

/^@page[ \t]/ {
    if (NF < 4) fail("@page needs a name, a section and a title")
    if (out != "") close(out)
    out = outdir "/" $2 "." $3
    title = $4
    for (i = 5; i <= NF; i++) title = title " " $i
    emit(".\\\" Generated from packaging/man/pages.md; edit that file instead.")
    emit(".TH \"" toupper($2) "\" \"" $3 "\" \"\" \"" package " " version "\" \"" title "\"")
    pending = 0
    next
}

/^## / { emit(".SS \"" substr($0, 4) "\""); pending = 0; next }
/^# / { emit(".SH \"" substr($0, 3) "\""); pending = 0; next }

/^```/ {
    paragraph()
    emit(".RS 4")
    emit(".nf")
    inblock = 1
    next
}

/^\* / {
    emit(".TP")
    emit(inline(substr($0, 3)))
    pending = 0
    next
}

/^[0-9]+\. / {
    number = $1
    emit(".IP " number " 4")
    emit(inline(substr($0, length(number) + 2)))
    pending = 0
    next
}

/^[ \t]*$/ { pending = 1; next }

{
    line = $0
    sub(/^[ \t]+/, "", line)
    paragraph()
    emit(inline(line))
}

END {
    if (failed) exit 1
    if (inblock) fail("unclosed ``` block")
    if (out == "") fail("no @page in the source")
    close(out)
}
