-- The "About" menu entry.

local lr = require 'lightroom'

lr.LrDialogs.message("TavoCore  Lightroom Plugin")
