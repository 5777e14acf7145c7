recentLibraries = {
	"/Users/ana/Pictures/Lightroom/Wedding 2024.lrcat",
	"/Volumes/Drive/Catalogs/Ána \"bride\".lrcat",
}
