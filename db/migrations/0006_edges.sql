-- Callbacks of the official account already handled, so that the
-- platform's repeats and replays of a captured request are answered as the
-- first was and handled once, by whichever instance gets them; and the
-- operators' sessions ended by signing out, until their cookies expire.

CREATE TABLE IF NOT EXISTS `wx_callback_seen` (
  `id`            BIGINT       NOT NULL AUTO_INCREMENT,
  `message_key`   VARCHAR(191) NOT NULL COMMENT 'MsgId, or FromUserName, CreateTime and Event of an event',
  `signature_key` VARCHAR(191) NOT NULL COMMENT 'timestamp, nonce and signature of the query',
  `reply`         TEXT         NULL DEFAULT NULL COMMENT 'the reply text; NULL while the first is handled',
  `created_at`    DATETIME(3)  NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_wx_callback_message` (`message_key`),
  UNIQUE KEY `uk_wx_callback_signature` (`signature_key`),
  -- the pruning removes the oldest rows first
  KEY `idx_wx_callback_created` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `admin_session_ended` (
  `session_id` CHAR(32)    NOT NULL COMMENT 'the session id of the cookie, hexadecimal',
  `expires_at` DATETIME(3) NOT NULL COMMENT 'the cookie''s own end: the row can go then',
  PRIMARY KEY (`session_id`),
  KEY `idx_admin_session_ended_expires` (`expires_at`)
) ENGINE=InnoDB DEFAULT CHARSET=ascii COLLATE=ascii_bin;
