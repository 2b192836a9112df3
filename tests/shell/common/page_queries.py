"""What the journeys read of the page, and how they wait for it and take its
screenshots, the same over either engine's driver: WebKit's WebDriver on
Linux, the DevTools Protocol on Windows.

A driver mixing this in provides `script(body, *args)` (a function body of
`arguments`, as WebDriver runs it), `call(name, *args)` (the program through
the page's bridge), `wait_for(what, predicate, timeout)`, `pause(seconds)`,
`take_screenshot(name)` and `failure`, the exception its waits raise.
"""


class PageQueries:
    def texts(self, selector):
        return self.script("return [...document.querySelectorAll(arguments[0])]"
                           ".map((e) => e.textContent.trim().replace(/\\s+/g, ' '));", selector)

    def count(self, selector):
        return len(self.texts(selector))

    def checked(self, selector):
        return self.script("const e = document.querySelector(arguments[0]);"
                           "return e ? e.checked : null;", selector)

    def wait_text(self, selector, expected, timeout=30):
        def found():
            texts = self.texts(selector)
            return texts and any(expected in t for t in texts)
        try:
            self.wait_for(f"{expected!r} in {selector}", found, timeout)
        except self.failure:
            raise self.failure(f"{selector} shows {self.texts(selector)!r}, not {expected!r}")

    def shoot(self, name, after_theme=None):
        """Screenshots of the page in the light and the dark theme; the theme
        the user chose is put back. `after_theme` brings back what the
        theme's state push took away."""
        theme = self.call("Snapshot")["preferences"]["theme"]
        for shown in ("light", "dark"):
            self.call("SetTheme", shown)
            self.wait_for(f"the {shown} theme", lambda: self.script(
                "return document.documentElement.dataset.theme;") == shown, 10)
            if after_theme:
                after_theme()
            self.pause(0.5)  # transitions settle
            self.take_screenshot(f"{name}-{shown}.png")
        self.call("SetTheme", theme)
