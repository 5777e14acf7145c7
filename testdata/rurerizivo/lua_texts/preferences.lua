prefs = {
	AgLibrary_crashReporterEnabled = true,
	libraryToLoad20 = "/Users/ana/Pictures/Lightroom/Wedding 2024.lrcat",
	noAutomaticallyCheckUpdates = false,
	recentLibraries20 = "recentLibraries = {\
	\"/Users/ana/Pictures/Lightroom/Wedding 2024.lrcat\",\
	\"/Volumes/Drive/Catalogs/Ána \\\"bride\\\".lrcat\",\
}\
",
	windowPositions = {
		main = { x = 0, y = 23, w = 1440, h = 877 },
	},
}
